// Runs a program of the build as a child for the integration tests: environment
// additions, stdout and stderr captured, a bounded wait, and a way to signal it
// while it runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace ruk::test {

inline constexpr int kChildWaitSeconds = 120;  // a hang fails the test instead of stalling it

struct Outcome {
    int exit_code = -1;  // -1 when ended by a signal or never reaped
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

class Running {
public:
    Running(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env) {
        int out_pipe[2];
        int err_pipe[2];
        if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return;
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out_pipe[1]);
        close(err_pipe[1]);
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
    }
    ~Running() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) close(out_fd_);
        if (err_fd_ >= 0) close(err_fd_);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const { kill(pid_, sig); }
    // Stops reading standard error: the child's next write to it meets a broken pipe.
    void close_err() {
        if (err_fd_ >= 0) close(err_fd_);
        err_fd_ = -1;
    }

    // Reads both streams to their end and reaps the child, at most kChildWaitSeconds.
    Outcome wait() {
        Outcome result;
        const time_t deadline = time(nullptr) + kChildWaitSeconds;
        while (out_fd_ >= 0 || err_fd_ >= 0) {
            pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
            const int ready = poll(fds, 2, 1000);
            if (time(nullptr) > deadline) {
                result.timed_out = true;
                kill(pid_, SIGKILL);
                break;
            }
            if (ready <= 0) continue;
            drain(fds[0], &out_fd_, &result.out);
            drain(fds[1], &err_fd_, &result.err);
        }
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_) {
            reaped_ = true;
            if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
        }
        return result;
    }

private:
    static void drain(const pollfd& p, int* fd, std::string* into) {
        if (*fd < 0 || p.revents == 0) return;
        char buf[4096];
        const ssize_t n = read(*fd, buf, sizeof buf);
        if (n > 0) {
            into->append(buf, static_cast<std::size_t>(n));
        } else {
            close(*fd);
            *fd = -1;
        }
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// The first line that arrives on a FIFO opened (read side, non-blocking) before the
// writer started; empty when none came within kChildWaitSeconds.
inline std::string read_fifo_line(int fd) {
    std::string line;
    const time_t deadline = time(nullptr) + kChildWaitSeconds;
    while (time(nullptr) <= deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n == 0 && !line.empty()) return line;  // the writer left without a newline
        if (n == 1) {
            if (c == '\n') return line;
            line.push_back(c);
        }
    }
    return {};
}

}  // namespace ruk::test
