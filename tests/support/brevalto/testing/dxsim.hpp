// The DXtrade platform simulator as a child process for tests: started on a free port, its
// journal of what the client sent read back as JSON lines, stopped with the guard.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "brevalto/testing/scratch.hpp"

// Spawns the simulator with its standard output on a pipe, reads the port it picked from the first
// line, and later inspects its traffic through a journal file in a temporary folder. The
// constructor does all the starting and blocks until the port line arrives, the pipe ends or 20
// seconds pass. Failure is not thrown for a failed pipe or spawn: port() stays 0, so a test checks
// it before using base_url(). The journal queries reread the file on each call, and the free
// functions at the end reduce one journal entry to its header names.
extern char** environ;

namespace brevalto::testing {

class DxSim {
  public:
    // Starts `program` with `args` (plus --port 0 and --journal); `tls` adds --tls and --ca-out.
    DxSim(const std::string& program, std::vector<std::string> args, bool tls = false)
        : tls_(tls), dir_("brevalto-dxsim") {
        journal_ = dir_.path() / "journal.jsonl";
        ca_ = dir_.path() / "ca.pem";
        std::vector<std::string> argv = {program, "--port", "0", "--journal", journal_.string()};
        if (tls) {
            argv.insert(argv.end(), {"--tls", "--ca-out", ca_.string()});
        }
        for (auto& a : args) {
            // Only the joined form is recognised, and the prefix is 12 characters long:
            // "--base-path=/dx" gives "/dx". The copy is taken before the argument is moved into
            // argv.
            if (a.starts_with("--base-path=")) base_path_ = a.substr(12);
            argv.push_back(std::move(a));
        }
        int out[2];
        // Returning here leaves pid_ and stdout_ at -1, so the destructor has nothing to stop or
        // close.
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> cargs;
        // These pointers refer to the strings inside argv, which must not change until the spawn
        // has returned.
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, cargs.data(), environ) != 0) {
            pid_ = -1;
        }
        // The parent's write end is closed next. While it stayed open, a child that died without
        // printing would never produce end of file, and read_port would run to its deadline.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        stdout_ = out[0];
        read_port();
    }
    ~DxSim() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // Up to 200 checks 10 ms apart give the child about 2 seconds to end on SIGTERM before
            // SIGKILL.
            for (int i = 0; i < 200; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        // The read end stays open this long because closing it after the port line would make a
        // later write by the child raise SIGPIPE.
        if (stdout_ >= 0) ::close(stdout_);
    }
    DxSim(const DxSim&) = delete;
    DxSim& operator=(const DxSim&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string base_url() const {
        return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) +
               base_path_;
    }
    [[nodiscard]] std::string ca_file() const { return ca_.string(); }
    // SIGUSR1 lifts the fault switches, SIGUSR2 cuts the push channels.
    void signal(int sig) const {
        // The check matters because kill with pid -1 would signal every process the test is
        // allowed to signal.
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // Every request and WebSocket text the client sent so far.
    [[nodiscard]] std::vector<nlohmann::json> journal() const {
        // A journal that cannot be opened yields an empty list, the same as one with no entries
        // yet.
        std::vector<nlohmann::json> lines;
        std::ifstream in(journal_);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) lines.push_back(nlohmann::json::parse(line, nullptr, false));
        }
        return lines;
    }

    // The journalled requests to `path` (below the simulator's base path), in the order sent.
    [[nodiscard]] std::vector<nlohmann::json> requests_to(std::string_view path) const {
        const std::string full = base_path_ + std::string(path);
        std::vector<nlohmann::json> out;
        for (auto& r : journal()) {
            // The match is exact: base path "/dx" and path "/api/orders" select only
            // "/dx/api/orders". Moving is fine since journal() built these entries for this call.
            if (r.value("path", "") == full) out.push_back(std::move(r));
        }
        return out;
    }

  private:
    void read_port() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (stdout_ >= 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{stdout_, POLLIN, 0};
            // Short 100 ms polls let the loop recheck the 20 second deadline while the child is
            // silent.
            if (::poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            // One byte at a time, so nothing past the newline is consumed. For "PORT 40123" the
            // text from index 5 becomes port 40123.
            if (::read(stdout_, &c, 1) != 1) break;
            if (c == '\n') break;
            line += c;
        }
        if (line.starts_with("PORT ")) port_ = std::stoi(line.substr(5));
    }

    bool tls_;
    // Members are destroyed after the destructor body, so the folder is removed only once the
    // child has been stopped.
    TempDir dir_;
    std::filesystem::path journal_;
    std::filesystem::path ca_;
    std::string base_path_;
    pid_t pid_ = -1;
    int stdout_ = -1;
    int port_ = 0;
};

// The headers the platform's browser client puts on an API call, in its order.
inline const std::vector<std::string> kXhrHeaderNames = {"Content-Type",
                                                         "Accept",
                                                         "Accept-Language",
                                                         "Accept-Encoding",
                                                         "X-Requested-With",
                                                         "X-CSRF-Token",
                                                         "X-Atmosphere-tracking-id",
                                                         "Sec-CH-UA",
                                                         "Sec-CH-UA-Mobile",
                                                         "Sec-CH-UA-Platform",
                                                         "Sec-Fetch-Dest",
                                                         "Sec-Fetch-Mode",
                                                         "Sec-Fetch-Site",
                                                         "Origin",
                                                         "Referer",
                                                         "Cookie"};

// A journalled request's header names, in the order sent.
inline std::vector<std::string> header_names(const nlohmann::json& request) {
    std::vector<std::string> out;
    // Each header is stored as an array with its name first, which keeps order and repeated names.
    for (const auto& h : request["headers"]) out.push_back(h[0].get<std::string>());
    return out;
}

// The header names the client chose, in order, without those libcurl adds.
inline std::vector<std::string> our_header_names(const nlohmann::json& request) {
    auto all = header_names(request);
    std::erase_if(all, [](const std::string& n) {
        return n == "Host" || n == "User-Agent" || n == "Content-Length";
    });
    return all;
}

}  // namespace brevalto::testing
