// SignalTakeover: the terminating signals taken over and given back, an ignored one
// left alone, and the previous action kept for chaining.
#include "common/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace ruk {
namespace {

// Sets three signals to a handler, the default and ignore, lets the takeover install its own
// handler, and reads back what the process then has for each. handler_of asks the kernel rather
// than the object, so the object's own answers are checked against the real state.
volatile sig_atomic_t g_taken = 0;
void on_taken(int sig) { g_taken = sig; }
void earlier(int) {}

void (*handler_of(int sig))(int) {
    struct sigaction now {};
    // A null new action makes this a pure query, so looking changes nothing.
    sigaction(sig, nullptr, &now);
    return now.sa_handler;
}

TEST(SignalTakeover, TakesOverWhatIsNotIgnoredAndGivesItBack) {
    struct sigaction saved[kTerminatingCount];
    // Dispositions belong to the whole process, so they are kept here and put back on the last
    // line for the tests that follow.
    for (std::size_t i = 0; i < kTerminatingCount; ++i) sigaction(kTerminatingSignals[i], nullptr, &saved[i]);
    signal(SIGINT, earlier);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_IGN);  // nohup

    sigset_t none;
    sigemptyset(&none);
    SignalTakeover takeover;
    EXPECT_FALSE(takeover.installed());
    takeover.install(on_taken, none, 0);
    EXPECT_TRUE(takeover.installed());
    EXPECT_EQ(handler_of(SIGINT), on_taken);
    EXPECT_EQ(handler_of(SIGTERM), on_taken);
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
    EXPECT_EQ(takeover.previous(SIGINT).sa_handler, earlier);
    EXPECT_EQ(takeover.previous(SIGTERM).sa_handler, SIG_DFL);
    EXPECT_EQ(takeover.previous(SIGHUP).sa_handler, SIG_DFL);  // not taken over
    EXPECT_EQ(takeover.previous(SIGUSR1).sa_handler, SIG_DFL);
    // raise returns only after the handler has run, so g_taken can be read at once.
    raise(SIGTERM);
    EXPECT_EQ(g_taken, SIGTERM);

    takeover.restore();
    EXPECT_FALSE(takeover.installed());
    EXPECT_EQ(handler_of(SIGINT), earlier);
    EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
    takeover.restore();  // a second time: nothing
    EXPECT_EQ(handler_of(SIGINT), earlier);
    for (std::size_t i = 0; i < kTerminatingCount; ++i) sigaction(kTerminatingSignals[i], &saved[i], nullptr);
}

}  // namespace
}  // namespace ruk
