// ruk_domsave's command line, profile and domain configuration through the real
// binary, with file disks and the recording stand-in agent.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/version.h"
#include "tests/domsave/harness.h"
#include "tests/support/fifo.h"
#include "tests/support/namespace.h"

namespace ruk::test {
namespace {

Words forwarded(const StubCall& c) { return Words(c.argv.begin() + 6, c.argv.end()); }

class DomsaveCli : public ::testing::Test {
protected:
    void SetUp() override {
        // The two images differ in content, so the recorded source tells which disk a job read.
        a_img = b.dir.write("a.img", "AAAA");
        b_img = b.dir.write("b.img", "BBBB");
        config = b.write_domain_config("web", {"file:" + a_img + ",xvda,w", "file:" + b_img + ",xvdb,w"});
    }

    // The usual own words, then `extra`.
    Words cmd(const Words& extra) const {
        // A test that must leave out or replace one of these words, such as --domain-config,
        // builds its own command instead.
        Words w{"--config-path", b.profile, "--domain-config", config, "--name", "web"};
        w.insert(w.end(), extra.begin(), extra.end());
        return w;
    }

    Backup b;
    std::string a_img, b_img, config;
};

TEST_F(DomsaveCli, ForwardsAgentWordsInOrderAfterTheFixedOnes) {
    struct Case {
        Words extra;
        Words forwarded;
        // Expected job names in call order: the disks as the configuration lists them, then the
        // configuration itself.
        Words jobs;
    } cases[] = {
        {{"--type", "full", "--", "--out", "/backup"}, {"--type", "full", "--out", "/backup"},
         {"web-xvda", "web-xvdb", "web-domconfig"}},
        {{"--out"}, {"--out"}, {"web-xvda", "web-xvdb", "web-domconfig"}},
        // --help after "--" is forwarded, not answered
        {{"--", "--help"}, {"--help"}, {"web-xvda", "web-xvdb", "web-domconfig"}},
        // the value of --job-name is the next own word: --verify is forwarded
        {{"--job-name", "--verify", "--disk", "xvdb"}, {"--verify"}, {"--disk-xvdb", "--disk-domconfig"}},
        // a switch with "=" and --api-key stay own words (warned about, ignored)
        {{"--verify=yes", "--api-key", "file:/k", "--no-domconfig"}, {}, {"web-xvda", "web-xvdb"}},
    };
    for (const Case& c : cases) {
        const std::size_t before = b.agent_calls().size();
        ChildResult r = b.run(cmd(c.extra));
        EXPECT_TRUE(r.ok()) << r.describe();
        std::vector<StubCall> calls = b.agent_calls();
        // Drops the calls of the earlier cases, so that only those of this run are compared.
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
        Words names;
        for (const StubCall& call : calls) names.push_back(call.key);
        EXPECT_EQ(names, c.jobs) << r.err;
        for (const StubCall& call : calls) {
            // The ranges below reach six words into argv, so a shorter call has to end the test
            // here.
            ASSERT_GE(call.argv.size(), 6u);
            // The source path is taken from the call itself, so this checks only the fixed words,
            // their order and the job name. The paths are checked in the next test.
            EXPECT_EQ(Words(call.argv.begin(), call.argv.begin() + 6),
                      (Words{"--source", call.argv[1], "--snapshot", "off", "--name", call.key}));
            EXPECT_EQ(forwarded(call), c.forwarded) << call.key;
        }
    }
}

TEST_F(DomsaveCli, JobSourcesAndTheTemporaryConfiguration) {
    ChildResult r = b.run(cmd({}));
    ASSERT_TRUE(r.ok()) << r.describe();
    std::vector<StubCall> calls = b.agent_calls();
    // Two disks and the configuration make three calls; the indexes below rely on it.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].argv[1], a_img);
    EXPECT_EQ(calls[0].source, "AAAA");
    EXPECT_EQ(calls[1].source, "BBBB");
    // The configuration job reads a private copy of the text, removed afterwards.
    const std::string copy = calls[2].argv[1];
    EXPECT_EQ(calls[2].source, read_file(config));
    // The stub noted mode and type while it ran, because the copy no longer exists when the test
    // gets to look.
    EXPECT_EQ(calls[2].source_stat, "600 regular file");
    // rfind with position 0 can match only at the start, so this is a prefix test. The same form
    // is used for the messages below.
    EXPECT_EQ(copy.rfind("/tmp/ruk_domsave_domconfig.", 0), 0u) << copy;
    EXPECT_FALSE(path_exists(copy));
    EXPECT_TRUE(contains(r.err, "INFO  domain web disk xvda: backing up " + a_img +
                                    " directly (no snapshot) as job web-xvda\n"));
    EXPECT_TRUE(contains(r.err, "INFO  domain web disk xvda: job web-xvda finished\n"));
    EXPECT_TRUE(contains(r.err, "INFO  domain web config: job web-domconfig finished\n"));
    // Every child sees the hook environment of the window.
    EXPECT_EQ(calls[0].env, (Words{"RUK_NAME=web", "RUK_PHASE=post", "RUK_XEN_DOMAIN=web"}));
}

TEST_F(DomsaveCli, VersionHelpAndUsageErrors) {
    // A --version behind "--" is still answered by the program, although --help in that place is
    // passed on to the agent.
    ChildResult v = b.run({"--", "--version"});
    EXPECT_TRUE(v.ok());
    EXPECT_EQ(v.out, std::string("ruk_domsave ") + kVersionText + "\n");

    const std::string usage_start = b.program() + ": back up a Xen-vanilla (xl-toolstack) domain's";
    // Help needs no other valid input and counts as success, yet its text goes to standard error,
    // while the version goes to standard output.
    ChildResult h = b.run({"--name", "web", "-h"});
    EXPECT_TRUE(h.ok());
    EXPECT_EQ(h.err.rfind(usage_start, 0), 0u) << h.err;

    ChildResult n = b.run({"--config-path", b.profile});
    EXPECT_EQ(n.exit_code, 2);
    EXPECT_EQ(n.err.rfind("error: --name is required (the Xen domain name)\n\n" + usage_start, 0), 0u)
        << n.err;

    // Digits only: no sign, no blanks, within 32 bits.
    for (const char* bad : {"0", "10s", "-5", "", " 5", "+5", "5 ", "0x10", "2147483648"}) {
        // The last value, 2147483648, is one more than the largest signed 32-bit number,
        // 2147483647.
        ChildResult t = b.run(cmd({"--hook-timeout", bad}));
        EXPECT_EQ(t.exit_code, 2) << bad;
        // The whole of standard error is compared, so no usage text may follow here, unlike after
        // a missing --name.
        EXPECT_EQ(t.err, "error: --hook-timeout must be a positive number of seconds\n") << bad;
    }
    // None of the runs so far may have reached the agent; the next line shows that a valid time
    // limit does.
    EXPECT_TRUE(b.agent_calls().empty());
    EXPECT_TRUE(b.run(cmd({"--hook-timeout", "30", "--no-domconfig"})).ok());

    // An unknown option takes the next word with it only if that word does not look like an
    // option: --syslog is followed by --frobnicate and is dropped alone, while --frobnicate takes
    // the 5 along.
    ChildResult w = b.run(cmd({"--syslog", "--frobnicate", "5", "--no-domconfig"}));
    EXPECT_TRUE(w.ok());
    EXPECT_TRUE(contains(w.err, "WARN  unknown option '--syslog' ignored\n"));
    EXPECT_TRUE(contains(w.err, "unknown option '--frobnicate' ignored (with the value after it)"));
}

// Job names are never cut: a cut one could give two jobs the same name. One that does
// not fit whole stops the run before anything is touched.
TEST_F(DomsaveCli, JobNamesThatDoNotFitWholeAreRefused) {
    // The pre-snapshot hook creates this file, so its absence shows that a run stopped before the
    // window opened.
    const std::string hook = b.dir.file("hook-ran");
    struct Case {
        // The longest suffix in use sets the limit. "-domconfig" adds 10 characters, so 289 + 10 =
        // 299 still fits; "-xvda" adds 5, so without the configuration job the prefix may grow to
        // 294. With 290 the disk names would fit, but the configuration's name stops the whole
        // run.
        std::size_t prefix;  // characters of --job-name
        bool no_domconfig;
        const char* too_long;  // the suffix of the refused name, or null
    } cases[] = {
        {289, false, nullptr},      // <prefix>-domconfig is 299 characters
        {290, false, "domconfig"},  // ... 300
        {294, true, nullptr},       // <prefix>-xvda is 299
        {295, true, "xvda"},
    };
    for (const Case& c : cases) {
        // A case that succeeds leaves the file behind, which would make the next refused case look
        // as if its hook had run.
        std::remove(hook.c_str());
        const std::string prefix(c.prefix, 'p');
        Words extra{"--job-name", prefix, "--pre-snapshot", "touch " + hook};
        if (c.no_domconfig) extra.push_back("--no-domconfig");
        const std::size_t before = b.agent_calls().size();
        ChildResult r = b.run(cmd(extra));
        SCOPED_TRACE(c.prefix);
        if (c.too_long == nullptr) {
            EXPECT_TRUE(r.ok()) << r.describe();
            // Guards the index in the next line, which picks the first call of this run.
            ASSERT_GT(b.agent_calls().size(), before);
            EXPECT_EQ(b.agent_calls()[before].key, prefix + "-xvda");
            if (!c.no_domconfig) {
                EXPECT_EQ(b.agent_calls().back().key, prefix + "-domconfig");
            }
            continue;
        }
        EXPECT_EQ(r.exit_code, 2) << r.describe();
        EXPECT_EQ(r.err, "error: job name " + prefix + "-" + c.too_long +
                             " is longer than 299 characters\n");
        EXPECT_FALSE(path_exists(hook));
        EXPECT_EQ(b.agent_calls().size(), before);
    }
}

TEST_F(DomsaveCli, DomainConfigurationFileErrors) {
    // The default path is outside the temporary directory, so the pid in the name keeps the test
    // from meeting a real configuration there.
    const std::string nobody = "ruk-no-such-domain-" + std::to_string(getpid());
    ChildResult d = b.run({"--config-path", b.profile, "--name", nobody});
    EXPECT_EQ(d.exit_code, 2);
    EXPECT_EQ(d.err.rfind("error: domain configuration file not found: /etc/xen/" + nobody +
                              ".cfg (no --domain-config given; the default path is "
                              "/etc/xen/<name>.cfg)\n\n" + b.program() + ": back up",
                          0),
              0u)
        << d.err;

    const std::string none = b.dir.file("none");
    ChildResult g = b.run({"--config-path", b.profile, "--name", "web", "--domain-config", none});
    EXPECT_EQ(g.exit_code, 2);
    // The blank line follows the path directly: the note about the default path appears only when
    // --domain-config was not given.
    EXPECT_EQ(g.err.rfind("error: domain configuration file not found: " + none + "\n\n", 0), 0u);

    // Exactly 32767 bytes are read; one more is too large.
    std::string text = "name = \"web\"\n";
    // The 2 stands for the "#" and the newline around the filler. The name line has 13 bytes, so
    // the filler is 32752 and the sum 13 + 1 + 32752 + 1 = 32767.
    const std::size_t filler = 32767 - text.size() - 2;
    text.append("#").append(filler, 'x').append("\n");
    ASSERT_EQ(text.size(), 32767u);
    write_file(config, text);
    ChildResult fits = b.run(cmd({}));
    EXPECT_TRUE(fits.ok()) << fits.describe();
    // The added newline is just an empty line, so only the size can be the reason for the refusal.
    write_file(config, text + "\n");
    ChildResult big = b.run(cmd({}));
    // A file that exists but cannot be used gives status 1, whereas a missing one gave status 2
    // above.
    EXPECT_EQ(big.exit_code, 1);
    EXPECT_EQ(big.err, "error: " + config + " is too large (> 32767 bytes)\n");

    // What is missing here is the name; a configuration with a name and no disks is accepted, as a
    // later test shows.
    write_file(config, "memory = 1\n");
    ChildResult bad = b.run(cmd({}));
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_TRUE(contains(bad.err, "ERROR cannot parse " + config + ": the domain configuration has no"));
}

TEST_F(DomsaveCli, DiskSelection) {
    const std::string hook = b.dir.file("hook-ran");
    // An unknown vdev stops the run before any hook.
    ChildResult z = b.run(cmd({"--disk", "xvdz", "--pre-snapshot", "touch " + hook}));
    EXPECT_EQ(z.exit_code, 1);
    EXPECT_TRUE(contains(z.err, "ERROR domain web has no disk-like volume 'xvdz' (check " + config + ")"));
    EXPECT_FALSE(path_exists(hook));
    EXPECT_TRUE(b.agent_calls().empty());

    // The order of the configuration wins over the order of --disk; a disk named twice is taken once.
    ChildResult o = b.run(cmd({"--disk", "xvdb", "--disk", "xvda", "--disk", "xvdb", "--no-domconfig"}));
    EXPECT_TRUE(o.ok()) << o.describe();
    // No earlier calls need to be cut off, because the refused run above recorded none.
    EXPECT_EQ(b.jobs(), (Words{"web-xvda", "web-xvdb"}));

    Words many;
    // The limit counts entries, not different disks: 32 times xvda fills the list. xvdq is the
    // 33rd and is dropped with a warning, so it never gets to fail the run as an unknown disk the
    // way xvdz did.
    for (int i = 0; i < 32; ++i) many.insert(many.end(), {"--disk", "xvda"});
    many.insert(many.end(), {"--disk", "xvdq", "--no-domconfig"});
    ChildResult m = b.run(cmd(many));
    EXPECT_TRUE(m.ok()) << m.describe();
    EXPECT_TRUE(contains(m.err, "WARN  --disk 'xvdq' ignored: at most 32 --disk entries\n"));
}

TEST_F(DomsaveCli, ADomainWithoutDisksStillGoesThroughTheWindow) {
    // The name differs from the --name web of the command on purpose: the job below is called
    // bare-domconfig, so the job prefix comes from the configuration's text.
    write_file(config, "name = \"bare\"\n");
    ChildResult r = b.run(cmd({"--pre-snapshot", b.logging_hook("pre"), "--post-snapshot",
                               b.logging_hook("post")}));
    EXPECT_TRUE(r.ok()) << r.describe();
    // Both hooks run even with nothing to snapshot, and the configuration job starts only after
    // the post-snapshot hook.
    EXPECT_EQ(b.timeline(), (Words{"pre", "post", "agent bare-domconfig"}));
    // The message contains a measured time, so only the parts before and after it are compared.
    EXPECT_TRUE(contains(r.err, "domain bare: consistency window (guest quiesced until thawed): "));
    EXPECT_TRUE(contains(r.err, " s over 0 LVM disk(s)\n"));
}

TEST_F(DomsaveCli, FailedJobsAreSummedUpAndDoNotStopTheRun) {
    // The stub looks up its result by job name: one job ends with status 1, the other dies from a
    // signal, and the log has to tell them apart.
    b.stubs.set_exit("web-xvda", "1");
    b.stubs.set_exit("web-domconfig", "signal:KILL");
    ChildResult r = b.run(cmd({}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(b.jobs(), (Words{"web-xvda", "web-xvdb", "web-domconfig"}));
    EXPECT_TRUE(contains(r.err, "ERROR domain web disk xvda: ruk_agent failed\n"));
    EXPECT_TRUE(contains(r.err, "ERROR domain web config: ruk_agent failed (killed by signal SIGKILL)\n"));
    // The summary counts disks only. The failed configuration job has its own message and does not
    // appear here.
    EXPECT_TRUE(contains(r.err, "ERROR domain web: 1 disk(s) failed: xvda\n"));

    // Only the configuration job failing still fails the run.
    b.stubs.set_exit("web-xvda", "0");
    // web-domconfig is still set to die from SIGKILL, so it alone causes this status.
    EXPECT_EQ(b.run(cmd({})).exit_code, 1);

    // Without an agent every job fails.
    b.agent_on_path = false;
    ChildResult none = b.run(cmd({}));
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_TRUE(contains(none.err, "ERROR domain web: 2 disk(s) failed: xvda, xvdb\n"));
}

TEST_F(DomsaveCli, ProfileSectionMergesBehindTheCommandLine) {
    // The [other] section must contribute nothing to a run for web, while [targets] serves as the
    // table in which the name offsite is looked up.
    write_file(b.profile,
               "; profile\n"
               "[web]\n"
               "out = /backup/web   # where\n"
               "target = offsite\n"
               "verify = yes\n"
               "job-name = nightly\n"
               "no-domconfig = yes\n"
               "[other]\n"
               "out = /elsewhere\n"
               "[targets]\n"
               "offsite:192.0.2.10:443:/etc/ruk/ca.pem\n");
    ChildResult r = b.run(cmd({"--type", "full", "--", "--out", "/cli"}));
    ASSERT_TRUE(r.ok()) << r.describe();
    // The prefix and the absence of a configuration job both come from the profile here.
    EXPECT_EQ(b.jobs(), (Words{"nightly-xvda", "nightly-xvdb"}));
    // Profile words follow all words of the command line, so both --out options are passed on,
    // /cli first. The target name becomes the address and port, with the path after them as
    // --tls-ca, and verify = yes becomes a bare switch.
    EXPECT_EQ(forwarded(b.agent_calls()[0]),
              (Words{"--type", "full", "--out", "/cli", "--out", "/backup/web", "--target",
                     "192.0.2.10:443", "--tls-ca", "/etc/ruk/ca.pem", "--verify"}));

    ChildResult adhoc = b.run(cmd({"--job-name", "adhoc"}));
    ASSERT_TRUE(adhoc.ok()) << adhoc.describe();
    // The command line's job name wins over nightly, while no-domconfig from the profile still
    // holds; that is why the last call is a disk job.
    EXPECT_EQ(b.agent_calls().back().key, "adhoc-xvdb");
}

TEST_F(DomsaveCli, ProfileErrorsEndEveryRunWithStatusTwo) {
    write_file(b.profile, "[other]\nout = \"/x\" y\n[web]\nout = /b\n");
    ChildResult r = b.run(cmd({}));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "error: " + b.profile + ":2: unterminated quote or text after the closing quote\n");
    EXPECT_TRUE(b.agent_calls().empty());

    write_file(b.profile, "[web]\napi-key = kms://vault/web\n");
    ChildResult k = b.run(cmd({}));
    EXPECT_EQ(k.exit_code, 2);
    EXPECT_EQ(k.err, "error: [web]: api-key: kms: scheme is recognized but not yet implemented\n");

    const std::string nope = b.dir.file("nope.cfg");
    // A profile named with --config-path has to exist; it is not treated as an empty one.
    ChildResult missing = b.run({"--config-path", nope, "--domain-config", config, "--name", "web"});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_EQ(missing.err, "error: cannot read the configuration file " + nope + ": No such file or directory\n");

    // The agent gets a key file as "file:<path>" of at most 599 characters: a longer path
    // is refused, not cut into another one.
    const std::string fits = "/" + std::string(593, 'k');
    write_file(b.profile, "[web]\napi-key = file:" + fits + "\n");
    ChildResult whole = b.run(cmd({"--no-domconfig"}));
    EXPECT_TRUE(whole.ok()) << whole.describe();
    EXPECT_EQ(forwarded(b.agent_calls().back()), (Words{"--api-key", "file:" + fits}));
    const std::size_t calls = b.agent_calls().size();
    write_file(b.profile, "[web]\napi-key = file:" + fits + "k\n");
    ChildResult cut = b.run(cmd({}));
    EXPECT_EQ(cut.exit_code, 2);
    EXPECT_EQ(cut.err, "error: [web]: api-key: the file path is longer than 594 characters\n");
    // An unchanged count shows that the run with the longer path was refused before its first job.
    EXPECT_EQ(b.agent_calls().size(), calls);

    // A profile value is refused later with the command line's message.
    write_file(b.profile, "[web]\nhook-timeout = soon\n");
    ChildResult t = b.run(cmd({}));
    EXPECT_EQ(t.exit_code, 2);
    EXPECT_EQ(t.err, "error: --hook-timeout must be a positive number of seconds\n");
}

TEST_F(DomsaveCli, AWorldReadableProfileWithALiteralKeyIsWarnedAbout) {
    const std::string warning = "WARN  profile " + b.profile + " holds a literal api-key in [web] and is readable by every user";
    // The warning needs two things at once: a literal key and read permission for others. 0644
    // grants that, 0640 stops at the group, and a file: value gives only a path away.
    const struct {
        const char* key;
        mode_t mode;
        bool warned;
    } cases[] = {
        {"s3cr3t", 0644, true},
        {"s3cr3t", 0640, false},
        {"file:/etc/ruk/web.key", 0644, false},
    };
    for (const auto& c : cases) {
        write_file(b.profile, std::string("[web]\napi-key = ") + c.key + "\n");
        // The mode is set explicitly, because that of a newly created file depends on the umask
        // and an existing file keeps its old one.
        ASSERT_EQ(chmod(b.profile.c_str(), c.mode), 0);
        // A --check run is enough, since the warning is given there too.
        ChildResult r = b.run(cmd({"--check"}));
        EXPECT_EQ(contains(r.err, warning), c.warned) << c.key << " " << c.mode << "\n" << r.err;
        EXPECT_FALSE(contains(r.err, "s3cr3t"));
    }
}

TEST_F(DomsaveCli, SecretFileCarriesALiteralKey) {
    write_file(b.profile, "[web]\napi-key = \"s3 cr3t\"\n");
    Fifo blocked(b.dir.file("blocked"));
    // Makes the first agent call wait, which gives the test time to look at the key file while the
    // run is still using it.
    b.env = {{"RUK_STUB_BLOCK", blocked.path()}, {"RUK_STUB_BLOCK_CALL", "1"}};
    auto run = b.start(cmd({}));
    // Returns once the first agent has reported on the fifo, so from here on its call is recorded
    // and the key file has to exist.
    ASSERT_TRUE(blocked.read_line());
    // While the first agent runs, the key is a private file of its own.
    const std::string key_word = b.agent_calls().at(0).argv.back();
    ASSERT_EQ(key_word.rfind("file:/dev/shm/ruk_domsave_key.", 0), 0u) << key_word;
    // Skips the five characters of "file:".
    const std::string key_path = key_word.substr(5);
    struct stat st {};
    ASSERT_EQ(stat(key_path.c_str(), &st), 0);
    // The mask removes the file type but keeps the special bits, so the permissions must be
    // exactly read and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    // The release has to come before wait(), because the run cannot end while its first agent is
    // held.
    ASSERT_TRUE(b.stubs.release("ruk_agent", 1));
    const ChildResult& r = run->wait();
    ASSERT_TRUE(r.ok()) << r.describe();

    std::vector<StubCall> calls = b.agent_calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const StubCall& c : calls) {
        EXPECT_EQ(c.api_key, "s3 cr3t");  // byte for byte, no newline
        Words f = forwarded(c);
        ASSERT_GE(f.size(), 2u);
        EXPECT_EQ(f[f.size() - 2], "--api-key");
        // Each job gets the same word, so one key file serves the whole run and has to outlive the
        // last agent.
        EXPECT_EQ(f.back(), key_word);
        // Other users can see a process's arguments, so the key itself must not appear in a single
        // word.
        for (const std::string& w : c.argv) EXPECT_FALSE(contains(w, "s3 cr3t"));
    }
    EXPECT_FALSE(path_exists(key_path));
    EXPECT_FALSE(contains(r.err, "s3 cr3t"));

    // A file: value is handed over as it is; nothing is made under /dev/shm.
    b.env.clear();
    const std::string key = b.dir.write("key", "k");
    write_file(b.profile, "[web]\napi-key = file:" + key + "\n");
    ChildResult f = b.run(cmd({"--no-domconfig"}));
    ASSERT_TRUE(f.ok()) << f.describe();
    EXPECT_EQ(forwarded(b.agent_calls().back()), (Words{"--api-key", "file:" + key}));
    EXPECT_TRUE(shm_files("ruk_domsave_key.").empty());
}

// A run killed by SIGKILL leaves its secret file behind: the next run of any domain
// removes it once its process is gone, and leaves everything else alone.
TEST_F(DomsaveCli, SecretFilesOfProcessesThatAreGoneAreRemoved) {
    RUK_REQUIRE_NAMESPACE();  // /dev/shm is the test's own there
    // A child that ends at once supplies a pid that did exist and is now gone.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    // Without this wait the child would remain as a zombie and its pid would still count as
    // existing.
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string shm = "/dev/shm/";
    const std::string stale = "ruk_domsave_key." + std::to_string(dead) + ".aB3xYz";
    // The test's own pid stands for a run that is still going on.
    const std::string live = "ruk_domsave_key." + std::to_string(getpid()) + ".aB3xYz";
    // The ending has five characters instead of six, so the name does not have the form of a key
    // file, although the process is gone.
    const std::string odd = "ruk_domsave_key." + std::to_string(dead) + ".short";
    const std::string link = "ruk_domsave_key." + std::to_string(dead) + ".LiNk00";
    for (const std::string& name : {stale, live, odd}) write_file(shm + name, "key");
    // Name and pid of the link would fit for removal; it differs from the stale file only in being
    // a symbolic link, and it has to stay.
    ASSERT_EQ(symlink((shm + live).c_str(), (shm + link).c_str()), 0);

    ChildResult r = b.run(cmd({"--no-domconfig"}));
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_TRUE(contains(r.err, "WARN  secret file " + shm + stale + " of process " +
                                    std::to_string(dead) + ", which no longer runs, removed\n"))
        << r.err;
    EXPECT_FALSE(path_exists(shm + stale));
    for (const std::string& name : {live, odd, link}) {
        struct stat st {};
        // lstat looks at the link itself, so a removed link is noticed even though its target
        // still exists.
        EXPECT_EQ(lstat((shm + name).c_str(), &st), 0) << name << " was removed";
        unlink((shm + name).c_str());
    }
}

// A full /dev/shm: the progress region cannot get its pages, which is only warned about.
TEST_F(DomsaveCli, AFullSharedMemoryDirectoryOnlyCostsTheProgressRegion) {
    RUK_REQUIRE_NAMESPACE();
    // The small file system covers the existing /dev/shm only until it is unmounted below.
    ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=4k,mode=1777"), 0);
    // One page in all, taken by a file.
    write_file("/dev/shm/filler", std::string(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), 'x'));
    ChildResult r = b.run(cmd({"--no-domconfig"}));
    // Unmounted before the results are examined, so that a failure cannot leave the full directory
    // in place for later tests. MNT_DETACH works even if something still uses it.
    EXPECT_EQ(umount2("/dev/shm", MNT_DETACH), 0);
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_TRUE(contains(r.err, "WARN  progress reporting unavailable (I/O error, status=-1); "
                                "continuing without it\n"))
        << r.err;
    // Both disks were backed up despite the missing region.
    EXPECT_EQ(b.agent_calls().size(), 2u);
}

TEST_F(DomsaveCli, AtMostOneHundredTwentyForwardedWords) {
    write_file(b.profile, "[web]\napi-key = k\n");
    // The filler words w0 to w118 stand behind "--", so they are forwarded unexamined. The
    // profile's key comes after them and is what reaches the limit.
    Words extra{"--no-domconfig", "--"};
    for (int i = 0; i < 119; ++i) extra.push_back(std::string("w").append(std::to_string(i)));
    ChildResult r = b.run(cmd(extra));
    ASSERT_TRUE(r.ok()) << r.describe();
    Words f = forwarded(b.agent_calls()[0]);
    ASSERT_EQ(f.size(), 120u);
    EXPECT_EQ(f.back(), "--api-key");  // its "file:" word would be the 121st
}

}  // namespace
}  // namespace ruk::test
