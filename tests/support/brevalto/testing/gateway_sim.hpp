// brevalto-twssim as a child process for tests: started on a free loopback port, read back from
// its journal, ended with SIGTERM (or killed, to play a gateway that goes away).
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "brevalto/testing/twssim.hpp"

namespace brevalto::testing {

class GatewaySim : public TwsSim {
  public:
    GatewaySim(const std::string& program, std::vector<std::string> args, std::string journal)
        : TwsSim(program, with_journal(std::move(args), journal)), journal_(std::move(journal)) {}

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
    static std::vector<std::string> with_journal(std::vector<std::string> args,
                                                 const std::string& journal) {
        args.insert(args.end(), {"--journal", journal});
        return args;
    }

    std::string journal_;
};

}  // namespace brevalto::testing
