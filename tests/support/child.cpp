// Child: fork and exec with prepared argv and environment, a reader thread that drains
// stdout and stderr (and feeds stdin), and a pidfd to wait on with a deadline.
//
// Lifecycle: started (ctor) -> running -> reaped (wait or dtor). Once the child is reaped
// the reader drains what is already in the pipes and stops, so a grandchild that kept
// the pipes open cannot hang the test.
#include "tests/support/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/fd.h"

// Runs a program for a test and collects its output and how it ended. The constructor forks,
// learns through a close-on-exec pipe whether the exec worked, then hands the parent's pipe ends
// to the reader thread. wait() reaps the child and joins that thread, which completes the result;
// the destructor kills and reaps a child that was not waited for. While the reader runs, it shares
// the output buffers with the so-far getters under one mutex. The process group functions work
// from /proc and need no Child.
extern char** environ;

namespace ruk::test {

namespace {

constexpr size_t kReadChunk = 65536;

// Writing to the stdin of a child that has gone must fail with EPIPE in the reader thread, not
// kill the test process. The setting is process-wide.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Removals come before additions, so a name in both unset_env and env ends up set.
std::vector<std::string> child_environment(const ChildSpec& spec) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    auto drop = [&env](const std::string& name) {
        std::erase_if(env, [&](const std::string& kv) {
            // Requiring '=' right after the name keeps a drop of "PATH" from also removing
            // "PATH_INFO=...".
            return kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 &&
                   kv[name.size()] == '=';
        });
    };
    for (const auto& name : spec.unset_env) drop(name);
    for (const auto& [name, value] : spec.env) {
        drop(name);
        env.push_back(name + "=" + value);
    }
    return env;
}

// Searches the PATH the child will get, not the caller's, and does so before the fork because
// execve itself does no search.
std::string lookup_program(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos) return name;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& kv : env) {
        if (kv.rfind("PATH=", 0) == 0) path = kv.substr(5);
    }
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        // An empty element means the current directory: "/a::/b" yields "/a", then "" (tried as
        // "."), then "/b".
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return name;  // execve fails with ENOENT, reported as exit 127
}

// The reader serves several pipes on one thread, so neither a read from an empty pipe nor a write
// to a full one may block it.
void set_nonblocking(int fd) { (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// In the forked child: clear close-on-exec on the descriptors to pass on. Signal-safe.
bool keep_inherited(const std::vector<int>& fds) {
    for (int fd : fds) {
        if (::fcntl(fd, F_SETFD, 0) != 0) return false;
    }
    return true;
}

}  // namespace

// Held through a pointer so that the address given to the reader thread stays valid when the Child
// is moved.
struct Child::State {
    ChildResult result;
    bool reaped = false;
    UniqueFd pidfd;
    UniqueFd stop;  // eventfd: the child is reaped, drain and stop
    std::thread reader;
    mutable std::mutex mu;
    std::string out, err;  // guarded by mu while the reader runs

    void read_loop(UniqueFd out_fd, UniqueFd err_fd, UniqueFd in_fd, std::string in_text);
    void finish_reader();
};

void Child::State::read_loop(UniqueFd out_fd, UniqueFd err_fd, UniqueFd in_fd, std::string in_text) {
    size_t in_done = 0;
    bool stopping = false;
    char buf[kReadChunk];
    // Empties one pipe. The lock is taken for each append only, never across a read, so the
    // getters are not held up by a quiet child.
    auto drain = [&](UniqueFd& fd, std::string& into) {
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                std::lock_guard lock(mu);
                into.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // End of file or a hard error closes the stream; EAGAIN only means the pipe is empty
            // for now. The outer loop ends once both streams are closed.
            if (n == 0 || errno != EAGAIN) fd.reset();
            return;
        }
    };
    while (out_fd || err_fd) {
        // poll ignores a negative descriptor and reports no events for it, so a stream that is
        // closed or was not requested can keep its slot.
        pollfd p[4] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0},
                       {in_fd.get(), POLLOUT, 0}, {stop.get(), POLLIN, 0}};
        if (::poll(p, 4, stopping ? 0 : -1) < 0 && errno != EINTR) break;
        if (p[0].revents != 0) drain(out_fd, out);
        if (p[1].revents != 0) drain(err_fd, err);
        // POLLERR counts as well: when the child has closed its stdin, the write fails with EPIPE
        // and the descriptor is dropped below.
        if (in_fd && (p[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            ssize_t n = ::write(in_fd.get(), in_text.data() + in_done, in_text.size() - in_done);
            if (n > 0) in_done += static_cast<size_t>(n);
            // Closing after the last byte is what gives the child end of file. An empty text takes
            // this path at once: the write returns 0 and 0 == 0.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || in_done == in_text.size()) in_fd.reset();
        }
        if (stopping) {  // one last non-blocking pass is done
            break;
        }
        // Set after the check above, so the loop makes one more pass with a zero poll timeout.
        // That pass picks up output which arrived between the last drain and the stop event.
        if (p[3].revents != 0) stopping = true;
    }
}

void Child::State::finish_reader() {
    // The thread is no longer joinable after the first call, so wait() followed by the destructor
    // does not append stderr twice.
    if (!reader.joinable()) return;
    uint64_t one = 1;
    (void)!::write(stop.get(), &one, sizeof one);
    reader.join();
    std::lock_guard lock(mu);
    result.out = out;
    // Appended rather than assigned, because the constructor may have stored an exec failure
    // message here.
    result.err += err;
}

Child::Child(ChildSpec spec) : s_(std::make_unique<State>()) {
    ignore_sigpipe_once();
    std::vector<std::string> env = child_environment(spec);
    std::string program = lookup_program(spec.argv.empty() ? std::string() : spec.argv[0], env);
    std::vector<char*> argv_p, env_p;
    // These arrays point into spec.argv and env, so neither may change or go away before the child
    // has called execve.
    for (auto& a : spec.argv) argv_p.push_back(a.data());
    argv_p.push_back(nullptr);
    for (auto& e : env) env_p.push_back(e.data());
    env_p.push_back(nullptr);

    auto make_pipe = [](UniqueFd& r, UniqueFd& w) {
        int p[2];
        // The flag is set atomically with creation: otherwise a child started at the same moment
        // by another thread could inherit a write end and delay end of file here.
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        r.reset(p[0]);
        w.reset(p[1]);
    };
    UniqueFd out_r, out_w, err_r, err_w, exec_r, exec_w, in_r, in_w;
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);
    make_pipe(exec_r, exec_w);
    if (spec.stdin_text) make_pipe(in_r, in_w);
    UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int in_fd = spec.stdin_text ? in_r.get() : devnull.get();
    const char* cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
    const std::vector<int>& keep = spec.keep_fds;

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Only async-signal-safe calls from here to execve.
        if (spec.own_group) (void)::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        (void)sigprocmask(SIG_SETMASK, &none, nullptr);
        // exec resets caught signals but keeps ignored ones ignored, so without this loop the
        // program would inherit the SIGPIPE setting of the test process.
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) (void)std::signal(sig, SIG_DFL);
        }
        // The order matters. dup2 gives 0, 1 and 2 without close-on-exec; close_range then marks
        // everything from 3 up to close at exec, not now, since exec_w must still carry an error.
        // Only after that can the descriptors to keep be unmarked. The first failure skips the
        // rest and its errno is sent to the parent.
        int err = 0;
        if (in_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_w.get(), 1) < 0 ||
            ::dup2(err_w.get(), 2) < 0) {
            err = errno != 0 ? errno : EBADF;
        } else if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            err = errno;
        } else if (!keep_inherited(keep)) {
            err = errno;
        } else if (cwd != nullptr && ::chdir(cwd) != 0) {
            err = errno;
        } else {
            ::execve(program.c_str(), argv_p.data(), env_p.data());
            err = errno;
        }
        (void)!::write(exec_w.get(), &err, sizeof err);
        ::_exit(127);
    }
    if (spec.own_group) (void)::setpgid(pid, pid);  // EACCES after exec is fine: the child did it
    s_->result.pid = pid;
    // The parent must drop its copies of the write ends, or the streams would never reach end of
    // file and the read from exec_r below would block forever.
    out_w.reset();
    err_w.reset();
    in_r.reset();
    exec_w.reset();

    int exec_errno = 0;
    ssize_t n;
    // A successful exec closes the child's exec_w, so the read returns 0; a failure delivers one
    // int holding errno. Either way the constructor returns only after the exec was decided, so a
    // later signal does not hit the child's setup code.
    do n = ::read(exec_r.get(), &exec_errno, sizeof exec_errno);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        s_->result.err = "exec " + program + ": " + std::strerror(exec_errno) + "\n";
    }
    // The child is not reaped yet, so its pid cannot have been reused and the pidfd refers to the
    // right process.
    s_->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    s_->stop.reset(::eventfd(0, EFD_CLOEXEC));
    set_nonblocking(out_r.get());
    set_nonblocking(err_r.get());
    if (in_w) set_nonblocking(in_w.get());
    // Started last, because the loop polls the stop descriptor from its first pass.
    s_->reader = std::thread(&State::read_loop, s_.get(), std::move(out_r), std::move(err_r),
                             std::move(in_w), spec.stdin_text.value_or(std::string()));
}

Child::Child(Child&&) noexcept = default;

// A moved-from Child has no state and nothing to clean up. Otherwise the group is signalled first,
// then the process itself in case it has no group of its own, and the zero timeout makes wait()
// reap without delay.
Child::~Child() {
    if (!s_) return;
    if (!s_->reaped) {
        signal_group(SIGKILL);
        signal(SIGKILL);
        wait(std::chrono::milliseconds(0));
    }
    s_->finish_reader();
}

pid_t Child::pid() const { return s_->result.pid; }

// Once reaped, the pid may belong to an unrelated process, so nothing is sent.
void Child::signal(int sig) const {
    if (!s_->reaped) (void)::kill(s_->result.pid, sig);
}

void Child::signal_group(int sig) const {
    if (!s_->reaped) (void)::kill(-s_->result.pid, sig);
}

// The first call settles the result; later calls return it unchanged, whatever their timeout.
const ChildResult& Child::wait(std::chrono::milliseconds timeout) {
    if (s_->reaped) return s_->result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{s_->pidfd.get(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
    int status = 0;
    // Asks the kernel instead of trusting how the loop ended: a child that exits just at the
    // deadline is reported with its real status, not as timed out.
    pid_t got = ::waitpid(s_->result.pid, &status, WNOHANG);
    if (got == 0) {  // still running at the deadline
        s_->result.timed_out = true;
        (void)::kill(-s_->result.pid, SIGKILL);
        (void)::kill(s_->result.pid, SIGKILL);
        do got = ::waitpid(s_->result.pid, &status, 0);
        while (got < 0 && errno == EINTR);
        // SIGKILL reaches the rest of the group asynchronously: a caller that looks
        // right after the timeout must find the whole group gone.
        wait_until_group_gone(s_->result.pid, kGroupGoneWait);
    }
    s_->reaped = true;
    if (got == s_->result.pid) {
        if (WIFEXITED(status)) {
            s_->result.exited = true;
            s_->result.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            s_->result.term_signal = WTERMSIG(status);
        }
    }
    // Comes after the reaping, when all output of the child itself is already in the pipes for the
    // reader's last pass.
    s_->finish_reader();
    return s_->result;
}

// May be called while the child runs, and returns a copy since the reader can append again at
// once. An exec failure message is not in these buffers, only in the result.
std::string Child::out_so_far() const {
    std::lock_guard lock(s_->mu);
    return s_->out;
}

std::string Child::err_so_far() const {
    std::lock_guard lock(s_->mu);
    return s_->err;
}

std::string ChildResult::describe() const {
    // The timeout is tested first because a child killed at the deadline also has SIGKILL as its
    // term_signal.
    std::string what = timed_out ? "timed out" :
                       exited    ? "exit " + std::to_string(exit_code) :
                                   "signal " + std::to_string(term_signal);
    return what + "; stderr:\n" + err;
}

ChildResult run_child(ChildSpec spec, std::chrono::milliseconds timeout) {
    Child child(std::move(spec));
    // wait() returns a reference into the Child, and the return by value copies it before the
    // Child is destroyed.
    return child.wait(timeout);
}

namespace {

// State letter and process group from /proc/<pid>/stat; false when it is gone.
bool read_stat(pid_t pid, char* state, pid_t* pgid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[1024];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');  // the command name may hold spaces and ')'
    if (p == nullptr) return false;
    int ppid = 0, group = 0;
    // For "4711 (a) b) S 1 4700 ..." the scan starts after the last ')' and reads state S, parent
    // 1 and group 4700.
    if (std::sscanf(p + 1, " %c %d %d", state, &ppid, &group) != 3) return false;
    *pgid = group;
    return true;
}

}  // namespace

// Zombies are left out: they run no code and stay listed only until their parent reaps them. An
// unreadable /proc gives an empty list.
std::vector<pid_t> live_processes_in_group(pid_t pgid) {
    std::vector<pid_t> found;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return found;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries such as "self" whose name is not wholly a number.
        if (end == e->d_name || *end != '\0') continue;
        char state = 0;
        pid_t group = 0;
        if (read_stat(static_cast<pid_t>(pid), &state, &group) && group == pgid && state != 'Z') {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(dir);
    return found;
}

// Scans again after each wake-up, as members may have forked meanwhile. The scan comes before the
// deadline check, so a zero timeout still gets one look.
bool wait_until_group_gone(pid_t pgid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<pid_t> live = live_processes_in_group(pgid);
        if (live.empty()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // A pidfd turns readable when its process ends: wait for the first of them.
        std::vector<UniqueFd> fds;
        // Holds bare descriptor numbers; fds owns them and must live until poll returns.
        std::vector<pollfd> polls;
        for (pid_t pid : live) {
            UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            if (!fd) continue;  // already gone
            polls.push_back(pollfd{fd.get(), POLLIN, 0});
            fds.push_back(std::move(fd));
        }
        // Every process found has ended since the scan, so there is nothing to wait on and a new
        // scan decides.
        if (polls.empty()) continue;
        (void)::poll(polls.data(), polls.size(), static_cast<int>(left.count()));
    }
}

// A child that has ended but is not yet reaped counts as dead.
bool process_alive(pid_t pid) {
    char state = 0;
    pid_t group = 0;
    return read_stat(pid, &state, &group) && state != 'Z';
}

}  // namespace ruk::test
