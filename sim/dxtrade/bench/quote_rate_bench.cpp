// How many QUOTE messages per second the simulator pushes to one client (--quote-ms 0: as fast
// as the client reads). The terminal's benchmarks need at least 10,000.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "sim_client.hpp"
#include "sim_process.hpp"

namespace {

using dxsim::testing::SimClient;
using dxsim::testing::SimProcess;

const char* const kConnector =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
    "&sessionState=dx-new&guest-mode=false";

// Logs in as a browser would, then times only the reads of pushed messages. The steps depend on
// each other: the page gives the first cookies and the CSRF token, login adds its own cookies, and
// the socket and the subscription send them all.
void BM_QuotesToOneClient(benchmark::State& state) {
    SimProcess sim({"--port", "0", "--quote-ms", "0"});
    SimClient client(sim.port(), "");
    std::map<std::string, std::string> jar;
    // Keeps the name and value and drops the attributes: "a=1; Path=/" is stored as a → 1. A
    // cookie set again replaces its old value.
    auto store = [&](const dxsim::testing::Response& r) {
        for (const auto& [name, value] : r.headers) {
            if (name != "Set-Cookie") continue;
            const auto pair = value.substr(0, value.find(';'));
            jar[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
        }
    };
    auto cookies = [&] {
        std::string out;
        for (const auto& [n, v] : jar) out += (out.empty() ? "" : "; ") + n + "=" + v;
        return out;
    };
    auto page = client.request("GET", "/", {});
    if (!page) {
        state.SkipWithError("no login page");
        return;
    }
    store(*page);
    // The inner find skips any content attribute that stands before the csrf name; 9 is the length
    // of content=" and the token is read as 36 characters.
    const auto at = page->body.find("content=\"", page->body.find("name=\"csrf\""));
    const auto csrf = page->body.substr(at + 9, 36);
    auto login = client.request("POST", "/api/auth/login", {{"Cookie", cookies()}},
                                R"({"password":"demo","username":"demo"})");
    if (!login) {
        state.SkipWithError("login failed");
        return;
    }
    store(*login);
    if (!client.ws_open(kConnector, {{"Cookie", cookies()}})) {
        state.SkipWithError("no push channel");
        return;
    }
    client.request("PUT", "/api/marketdata",
                   {{"Content-Type", "application/json; charset=UTF-8"},
                    {"X-CSRF-Token", csrf},
                    {"Cookie", cookies()}},
                   R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})");
    std::int64_t quotes = 0;
    for (auto _ : state) {
        auto text = client.ws_read(std::chrono::seconds(5));
        if (!text) {
            state.SkipWithError("push channel stopped");
            break;
        }
        // Other messages use up an iteration but are not counted, so the rate is of quotes alone.
        if (text->find("\"QUOTE\"") != std::string::npos) ++quotes;
    }
    state.SetItemsProcessed(quotes);
}
// The fixed count keeps the library from rerunning the whole login to find one. Wall time matters
// because waiting on the socket uses little CPU: 190000 quotes in 10 s report 19000 per second.
BENCHMARK(BM_QuotesToOneClient)->Iterations(200000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
