// A program in a pseudo-terminal, for end-to-end tests of the terminal application.
#include "pty_session.hpp"

#include <sys/ioctl.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace brevalto::testing {

// Forks a child onto a new pseudo-terminal and drives it from the parent through the master
// descriptor. Output gathers in one growing buffer that is filled only while wait_for or wait_exit
// runs, so output() shows nothing new between waits. Whichever wait reaps the child first stores
// its status and sets exited_, which wait_exit and the destructor check before waiting on the pid
// again. The child side never returns from here: it becomes the program or ends with 127.
PtySession::PtySession(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, unsigned short cols,
                       unsigned short rows) {
    winsize size{};
    size.ws_col = cols;
    size.ws_row = rows;
    char name[256] = {};
    pid_ = forkpty(&master_, name, nullptr, &size);
    if (pid_ == 0) {
        for (const auto& [key, value] : env) {
            if (value.empty()) {
                unsetenv(key.c_str());
            } else {
                setenv(key.c_str(), value.c_str(), 1);
            }
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
        // would run and flush a second time.
        _exit(127);
    }
    slave_name_ = name;
}

PtySession::~PtySession() {
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

bool PtySession::read_some(std::chrono::milliseconds timeout) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[8192];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool PtySession::wait_for(const std::string& needle, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // False can mean a quiet 50 ms, end of file or a read error, so waitpid decides whether
        // the program has ended.
        if (!read_some(std::chrono::milliseconds(50))) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                exited_ = true;
                // Bytes written just before the exit may still sit in the terminal, so they are
                // drained before the last search.
                while (read_some(std::chrono::milliseconds(10))) {
                }
                return output_.find(needle) != std::string::npos;
            }
        }
    }
    return true;
}

void PtySession::resize(unsigned short cols, unsigned short rows) {
    winsize size{};
    size.ws_col = cols;
    size.ws_row = rows;
    ioctl(master_, TIOCSWINSZ, &size);
}

void PtySession::send(const std::string& bytes) {
    const ssize_t n = write(master_, bytes.data(), bytes.size());
    (void)n;
}

void PtySession::kill(int sig) {
    ::kill(pid_, sig);
}

int PtySession::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
        read_some(std::chrono::milliseconds(50));
        if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
        if (!exited_ && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            exited_ = true;
        }
    }
    while (read_some(std::chrono::milliseconds(20))) {
    }
    return status_;
}

bool PtySession::terminal_is_cooked() const {
    // O_NOCTTY keeps this terminal from becoming the test process's controlling terminal.
    const int fd = open(slave_name_.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return false;
    termios t{};
    const bool ok = tcgetattr(fd, &t) == 0;
    close(fd);
    return ok && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

}  // namespace brevalto::testing
