#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace kestrovaine::testing {

// The kestrovaine program itself in a child process, for what only a process shows: standard
// input and output, signals, exit statuses.
class Program {
  public:
    // `wrapper` runs the program, as setpriv ... does: its full path first, then its arguments.
    explicit Program(const std::vector<std::string>& args,
                     const std::vector<std::string>& wrapper = {}) {
        // A program that stops reading must not take the test with it.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2], err[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return;
        // Made before the fork: the child of a threaded process may only make system calls.
        std::vector<char*> argv;
        for (const auto& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(const_cast<char*>(KESTROVAINE_PROGRAM));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        readers_.emplace_back([this, fd = out[0]] { drain(fd, out_); });
        readers_.emplace_back([this, fd = err[0]] { drain(fd, err_); });
    }
    ~Program() {
        closeInput();
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        for (auto& t : readers_) {
            if (t.joinable()) t.join();
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void closeInput() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    void signal(int number) { ::kill(pid_, number); }
    pid_t pid() const { return pid_; }
    // The wait status, once the program has ended.
    int wait() {
        if (status_ < 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = status;
            for (auto& t : readers_) t.join();
        }
        return status_;
    }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    static void drain(int fd, std::string& into) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            into.append(buffer, static_cast<size_t>(n));
        ::close(fd);
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int status_ = -1;
    std::string out_, err_;
    std::vector<std::thread> readers_;
};

// Runs to the end with the given standard input.
struct Finished {
    int status;
    std::string out, err;
};
inline Finished runProgram(const std::vector<std::string>& args, const std::string& input = "",
                           const std::vector<std::string>& wrapper = {}) {
    Program p(args, wrapper);
    std::thread feeder([&] {
        p.write(input);
        p.closeInput();
    });
    const int status = p.wait();
    feeder.join();
    return {status, p.out(), p.err()};
}

}  // namespace kestrovaine::testing
