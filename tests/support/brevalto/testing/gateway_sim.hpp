// brevalto-twssim as a child process for tests: started on a free loopback port, read back from
// its journal, ended with SIGTERM (or killed, to play a gateway that goes away).
#pragma once

#include <csignal>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace brevalto::testing {

class GatewaySim {
  public:
    GatewaySim(std::string program, std::vector<std::string> args, std::string journal)
        : journal_(std::move(journal)) {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        ::posix_spawn_file_actions_addclose(&actions, out[0]);
        args.insert(args.begin(), {program, "--port", "0", "--journal", journal_});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
        std::string line;  // the first line is "PORT <n>"
        while (pid_ > 0 && line.find('\n') == std::string::npos) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            char c[64];
            const ssize_t n = ::read(out_, c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<std::size_t>(n));
        }
        if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
    }
    ~GatewaySim() { stop(SIGTERM); }
    GatewaySim(const GatewaySim&) = delete;
    GatewaySim& operator=(const GatewaySim&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Ends the gateway: every connection to it closes.
    void stop(int signal = SIGKILL) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

    // Every message the gateway received so far, as its fields.
    [[nodiscard]] std::vector<std::vector<std::string>> journal() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(journal_);
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_array()) continue;
            std::vector<std::string> fields;
            for (const auto& f : j)
                fields.push_back(f.is_string() ? f.get<std::string>() : f.dump());
            out.push_back(std::move(fields));
        }
        return out;
    }
    // The received messages with this message id.
    [[nodiscard]] std::vector<std::vector<std::string>> received(const std::string& id) const {
        std::vector<std::vector<std::string>> out;
        for (auto& m : journal()) {
            if (!m.empty() && m[0] == id) out.push_back(std::move(m));
        }
        return out;
    }

    // The same, once at least `count` of them arrived (waiting at most 10 s for them).
    [[nodiscard]] std::vector<std::vector<std::string>> received(const std::string& id,
                                                                 std::size_t count) const {
        auto got = received(id);
        for (int i = 0; i < 500 && got.size() < count; ++i) {
            ::usleep(20'000);
            got = received(id);
        }
        return got;
    }

  private:
    std::string journal_;
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

}  // namespace brevalto::testing
