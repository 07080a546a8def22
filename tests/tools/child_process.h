// A program run as a child process of a test, killed when the object goes.
// Its standard output and error go through one pipe, or into a file when the
// test reads them only now and then (a pipe nobody reads would stall a
// program that prints a lot).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

class Child {
public:
    // With error_file, standard error goes there instead of with the output
    // (the runtime's debug channel is standard error natively).
    Child(const char* program, const std::vector<std::string>& args, const std::string& output_file = "",
          const std::string& error_file = "") {
        std::vector<char*> argv{const_cast<char*>(program)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int out[2];
        if (!output_file.empty()) {
            out[1] = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            out[0] = open(output_file.c_str(), O_RDONLY);
            file_ = true;
        } else if (pipe(out) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            int err = error_file.empty() ? -1 : open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err >= 0 ? err : out[1], 2);
            if (err >= 0) close(err);
            close(out[0]);
            close(out[1]);
            execv(program, argv.data());
            _exit(127);
        }
        close(out[1]);
        from_ = out[0];
    }
    ~Child() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (from_ >= 0) close(from_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads lines until one contains `text`; returns it, or "" after the time-out.
    std::string WaitFor(const std::string& text, int timeout_ms) {
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                output_ += line + "\n";
                if (line.find(text) != std::string::npos) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return {};
            if (!ReadSome(static_cast<int>(left))) return {};
        }
    }
    // Everything read so far (for failure messages), and the rest until the end.
    std::string Rest(int timeout_ms) {
        WaitFor("\x01never", timeout_ms);
        return output_ + buffer_;
    }
    void Signal(int sig) {
        if (pid_ > 0 && !ended_) kill(pid_, sig);
    }
    // The exit status, or -1 when it has not ended within the time-out.
    int Wait(int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            if (ended_) {
                pid_ = -1;
                return status_;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }
    const std::string& Output() const { return output_; }

private:
    // Appends what there is to read; false at the end of the output.
    bool ReadSome(int left_ms) {
        char buf[4096];
        if (file_) {
            const ssize_t n = read(from_, buf, sizeof buf);
            if (n > 0) {
                buffer_.append(buf, static_cast<size_t>(n));
                return true;
            }
            if (ended_ || pid_ <= 0) return false;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;  // once more, for what it wrote last
            }
            usleep(static_cast<useconds_t>(std::min(left_ms, 20)) * 1000);
            return true;
        }
        pollfd p{from_, POLLIN, 0};
        if (poll(&p, 1, left_ms) <= 0) return true;
        const ssize_t n = read(from_, buf, sizeof buf);
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int from_ = -1;
    bool file_ = false;
    bool ended_ = false;  // a file-mode child was reaped while reading
    int status_ = -1;
    std::string buffer_, output_;
};
