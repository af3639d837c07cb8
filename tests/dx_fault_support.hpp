// What the DXtrade fault matrices share: the simulator with its CA trusted, the connector's
// short waits, and a guard that stops a row that hangs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brevalto/dxtrade/connect.hpp"
#include "brevalto/testing/dxsim.hpp"
#include "brevalto/testing/scratch.hpp"
#include "brevalto/testing/threads.hpp"
#include "broker.hpp"
#include "http.hpp"

namespace brevalto::dxtrade::faults {

using namespace std::chrono_literals;
using testing::bounded;
using testing::DxSim;
using testing::EnvGuard;

inline const Credentials kDemo{"demo", "demo"};

// Short waits: the simulator answers at once, and a stalled request gives up after 3 s.
inline Tuning quick() {
    Tuning t;
    t.http_request = 3s;
    t.ws_handshake = 3s;
    t.ws_read = 1s;
    t.initial_read = 3s;
    t.after_accounts = 400ms;
    t.switch_pause = 200ms;
    t.drain = 600ms;
    t.settings_pause = 50ms;
    t.tick = 300ms;
    return t;
}

class Sim {
  public:
    Sim(bool tls, std::vector<std::string> args)
        : sim_(BREVALTO_DXSIM_PATH, std::move(args), tls),
          ca_("SSL_CERT_FILE", tls ? sim_.ca_file().c_str() : nullptr) {}
    DxSim& operator*() { return sim_; }
    DxSim* operator->() { return &sim_; }
    std::string base_url() const { return sim_.base_url(); }
    int port() const { return sim_.port(); }

    Result<Connection> connect(const std::string& row, std::optional<std::string> account = {},
                               const Tuning& tuning = quick()) {
        BrokerConfig broker;
        broker.base_url = sim_.base_url();
        AccountConfig acc;
        acc.id = std::move(account);
        return bounded(row, 30s, [&] { return dxtrade::connect(broker, acc, kDemo, tuning); });
    }

    // The push channel's URL as the connector names it in its errors.
    std::string push_url() const {
        return fmt::format(
            "{}/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-"
            "javascript&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true&"
            "Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&"
            "sessionState=dx-new&guest-mode=false",
            sim_.base_url().replace(0, 4, "ws"));
    }

  private:
    DxSim sim_;
    EnvGuard ca_;
};

// Replaces "{base}", "{push}" and "{port}" in a row's expected text.
inline std::string expand(std::string text, const Sim& sim) {
    const std::pair<std::string, std::string> names[] = {{"{base}", sim.base_url()},
                                                         {"{push}", sim.push_url()},
                                                         {"{port}", std::to_string(sim.port())}};
    for (const auto& [key, value] : names) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
            text.replace(at, key.size(), value);
            at += value.size();
        }
    }
    return text;
}

inline std::string simulated(unsigned status) {
    return fmt::format(R"({{"errorCode":"{}","message":"Simulated failure"}})", status);
}

}  // namespace brevalto::dxtrade::faults
