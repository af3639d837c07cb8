// Drives brevalto-dxsim, started as a child process with --port 0, through the tests' own
// client: login, the push channel and its snapshot, orders, an account switch (over TLS with
// the generated CA), refusals, rejections, short locates and the fault switches.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <expected>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brevalto/testing/scratch.hpp"
#include "sim_client.hpp"
#include "sim_process.hpp"

namespace dxsim::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// UTF-16 code units of UTF-8 text, counted here independently of the simulator.
std::size_t utf16_units(std::string_view s) {
    // Walks the text by lead bytes and trusts it to be well-formed. For "é" it adds 1 unit for 2
    // bytes, for an emoji 2 units for 4 bytes.
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte tells the length of the sequence: below 0x80 one byte, below 0xE0 two,
        // below 0xF0 three, otherwise four.
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Four-byte sequences lie outside the Basic Multilingual Plane and need a surrogate pair
        // in UTF-16.
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

// Cuts a text message into its length-prefixed messages; an error when a prefix does not fit.
std::expected<std::vector<std::string>, std::string> split_messages(std::string_view text) {
    // Repeats prefix, bar and message until the text is used up: "3|abc1|X" gives "abc" and "X".
    // An empty text gives an empty list, not an error.
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto bar = text.find('|');
        // At most nine digits are accepted, so std::stoul below can neither overflow nor throw. A
        // missing bar and an empty prefix count as the same error.
        if (bar == 0 || bar == std::string_view::npos || bar > 9) return std::unexpected("prefix");
        for (std::size_t i = 0; i < bar; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::unexpected("prefix");
        }
        const std::size_t want = std::stoul(std::string(text.substr(0, bar)));
        text.remove_prefix(bar + 1);
        std::size_t bytes = 0;
        std::size_t units = 0;
        // The prefix counts UTF-16 units but the text is bytes, so the end of the message has to
        // be found one character at a time.
        while (units < want && bytes < text.size()) {
            const auto c = static_cast<unsigned char>(text[bytes]);
            const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            units += len == 4 ? 2 : 1;
            bytes += len;
        }
        // Catches a message cut short, as "5|abc" with only 3 units left, a count that ends in the
        // middle of a surrogate pair, and a last character with missing bytes.
        if (units != want || bytes > text.size()) return std::unexpected("short");
        out.emplace_back(text.substr(0, bytes));
        text.remove_prefix(bytes);
    }
    return out;
}

// Path and query in one string, to which open_push puts the base path in front. The framework
// version in it matters: one test replaces it and expects the upgrade to be refused.
const std::string kConnectorQuery =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
    "&sessionState=dx-new&guest-mode=false";

// A logged-in browser session: the cookie jar and the page's CSRF token.
struct Browser {
    // A reference, so several browsers can share a connection, and one login can be carried to
    // another connection by copying the jar and the token.
    SimClient& client;
    std::string base;
    std::map<std::string, std::string> jar;
    std::string csrf;

    void store(const Response& r) {
        for (const auto& [name, value] : r.headers) {
            if (name != "Set-Cookie") continue;
            // Keeps only what stands before the first ";", which drops attributes such as Path. A
            // cookie set again replaces the earlier value.
            const auto pair = value.substr(0, value.find(';'));
            // Splits at the first "=", so a value that contains "=" itself stays whole. Quotes are
            // kept as part of the value, since the platform compares them.
            const auto eq = pair.find('=');
            if (eq != std::string::npos) jar[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
    }
    [[nodiscard]] std::string cookies() const {
        std::string out;
        for (const auto& [name, value] : jar) {
            out += (out.empty() ? "" : "; ") + name + "=" + value;
        }
        return out;
    }
    // The order is part of the contract. The refusal test changes entries 3 (the token) and 5 (the
    // cookies) by index, and the journal test compares the whole sequence of names.
    [[nodiscard]] Headers xhr() const {
        return {{"Content-Type", "application/json; charset=UTF-8"},
                {"Accept", "*/*"},
                {"X-Requested-With", "XMLHttpRequest"},
                {"X-CSRF-Token", csrf},
                {"Origin", "http://127.0.0.1"},
                {"Cookie", cookies()}};
    }
    // Login page, then login; the result of the login as the platform answered it.
    json login(const std::string& user = "demo", const std::string& password = "demo") {
        // The page has to come first: it sets the cookies that the login request sends back and
        // carries the token for later calls. A transport error is returned as an object with an
        // "error" key.
        auto page = client.request("GET", base + "/", {{"Accept", "text/html"}});
        if (!page) return json{{"error", page.error()}};
        store(*page);
        const auto at = page->body.find("name=\"csrf\"");
        if (at != std::string::npos) {
            // Looks for the attribute after the csrf name, so another tag's content is not picked
            // up. The 9 is the length of `content="`, which puts the start on the first character
            // of the token.
            const auto content = page->body.find("content=\"", at);
            const auto end = page->body.find('"', content + 9);
            csrf = page->body.substr(content + 9, end - content - 9);
        }
        auto r = client.request(
            "POST", base + "/api/auth/login",
            {{"Content-Type", "application/json; charset=UTF-8"}, {"Cookie", cookies()}},
            json{{"password", password}, {"username", user}}.dump());
        if (!r) return json{{"error", r.error()}};
        store(*r);
        // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
        // calling test fails on its own check.
        return json::parse(r->body, nullptr, false);
    }
    Response call(const std::string& method, const std::string& path, const json& body = nullptr) {
        // A null body, the default, is sent as an empty one and not as the text "null".
        auto r = client.request(method, base + path, xhr(), body.is_null() ? "" : body.dump());
        EXPECT_TRUE(r.has_value()) << method << " " << path << ": " << r.error();
        // A transport failure is recorded above, and the test goes on with an empty response, so
        // later checks may fail as a consequence of it.
        return r.value_or(Response{});
    }
    std::expected<void, std::string> open_push() {
        return client.ws_open(base + kConnectorQuery,
                              {{"Cookie", cookies()}, {"Origin", "http://127.0.0.1"}});
    }
};

// Reads the push channel message by message, checking every length prefix.
class PushReader {
  public:
    explicit PushReader(SimClient& client) : client_(client) {}

    // The next envelope; null on timeout or close.
    json next(std::chrono::milliseconds timeout = 5s) {
        // One deadline covers the whole call. Heartbeats and handshakes read on the way use up the
        // time and do not extend it.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pending_.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Checked only while nothing is pending, so an envelope that has already been read is
            // returned whatever the time left.
            if (left <= 0ms) return nullptr;
            auto text = client_.ws_read(left);
            if (!text) return nullptr;
            auto parts = split_messages(*text);
            EXPECT_TRUE(parts.has_value()) << "bad length prefix in: " << *text;
            if (!parts) continue;
            // One text message may carry several envelopes. All are queued here, and later calls
            // return them one by one in order.
            for (auto& m : *parts) {
                if (m == "X") continue;
                // Recognises the handshake by its shape: a 36-character UUID followed by a bar. It
                // is kept apart because it is not JSON and would fail the parse below.
                if (m.size() > 36 && m[36] == '|') {
                    handshakes_.push_back(m);
                    continue;
                }
                auto j = json::parse(m, nullptr, false);
                EXPECT_FALSE(j.is_discarded()) << m;
                if (!j.is_discarded()) pending_.push_back(std::move(j));
            }
        }
        json out = std::move(pending_.front());
        pending_.erase(pending_.begin());
        return out;
    }

    // Skips envelopes until one of `type` satisfies `match`.
    template <class Match>
    json wait_for(const std::string& type, Match match, std::chrono::milliseconds timeout = 5s) {
        // Envelopes that do not match are lost for later calls. A test must therefore wait for
        // messages in the order in which they come, or it may skip the one it needs next.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            json e = next(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (e.is_null()) break;
            if (e["type"] == type && match(e)) return e;
        }
        // Marks the test as failed without ending it; the caller gets null.
        ADD_FAILURE() << "no " << type << " message came";
        return nullptr;
    }
    json wait_for(const std::string& type) {
        return wait_for(type, [](const json&) { return true; });
    }

    [[nodiscard]] const std::vector<std::string>& handshakes() const { return handshakes_; }

  private:
    SimClient& client_;
    std::vector<json> pending_;
    std::vector<std::string> handshakes_;
};

json find_order(const json& orders_envelope, std::int64_t id) {
    for (const auto& o : orders_envelope["body"]) {
        // Compares by number, so the id must be passed as the integer from the order answer. An
        // order that is not in the envelope gives null, which order_in_status treats as no match.
        if (o["orderId"] == id) return o;
    }
    return nullptr;
}

auto order_in_status(std::int64_t id, const std::string& status) {
    // Captures copies, because the predicate is used after this function's arguments are gone.
    return [id, status](const json& e) {
        const auto o = find_order(e, id);
        return !o.is_null() && o["status"] == status;
    };
}

json limit_order(const std::string& account, const std::string& symbol, double quantity,
                 std::optional<double> limit, const std::string& request_id = "gwt-uid-1234-t") {
    // The sign of the quantity sets the side: -4 becomes a SELL of -4. Without a limit the order
    // is a market order and has no price field. The leg always says OPENING, even for a sale that
    // reduces a position, where the platform reports CLOSING by itself.
    json order{
        {"accountId", account},
        {"legs",
         json::array({{{"positionEffect", "OPENING"}, {"ratioQuantity", 1}, {"symbol", symbol}}})},
        {"orderSide", quantity < 0 ? "SELL" : "BUY"},
        {"orderType", limit ? "LIMIT" : "MARKET"},
        {"quantity", quantity},
        {"requestId", request_id},
        {"timeInForce", "DAY"}};
    if (limit) order["limitPrice"] = *limit;
    return order;
}

double cents(double price) {
    // Derived prices need this to stay on the 0.01 increment: 187.456 becomes 187.46. A limit
    // between two increments is rejected, as the test with 100.005 shows.
    return std::round(price * 100) / 100;
}

// One long session in which each step builds on the last: the position bought is partly sold, the
// profit is checked against both prices, and the journal is read at the end.
TEST(DxSim, TradesAndSwitchesAccountOverTls) {
    brevalto::testing::TempDir dir("dxsim");
    const auto ca = (dir.path() / "ca.pem").string();
    const auto journal = (dir.path() / "journal.jsonl").string();
    // Fast quotes keep the waits short. The base path makes every request go through the prefix
    // handling, which the other tests leave out.
    SimProcess sim({"--port", "0", "--tls", "--ca-out", ca, "--base-path", "/dxweb/", "--seed", "7",
                    "--quote-ms", "20", "--journal", journal});
    ASSERT_NE(sim.port(), 0);
    SimClient client(sim.port(), ca);
    Browser browser{client, "/dxweb", {}, {}};
    const auto login = browser.login();
    ASSERT_EQ(login["loginInfoTO"]["successful"], true) << login.dump();
    EXPECT_EQ(browser.csrf.size(), 36u);
    ASSERT_TRUE(browser.jar.contains("JSESSIONID"));
    ASSERT_TRUE(browser.jar.contains("DXTFID"));
    EXPECT_EQ(browser.jar["DXTFID"].front(), '"') << "the platform quotes DXTFID";

    ASSERT_TRUE(browser.open_push().has_value());
    // Read raw, before a PushReader exists, to see the exact text of the first message. That
    // reader therefore never records this handshake.
    auto first = client.ws_read(5s);
    ASSERT_TRUE(first.has_value());
    // The 41 is 36 characters of UUID plus the 5 of "|0|X|".
    EXPECT_TRUE(std::regex_match(*first, std::regex(R"(41\|[0-9a-f-]{36}\|0\|X\|)"))) << *first;

    PushReader push(client);
    std::vector<std::string> types;
    json accounts;
    std::map<std::string, json> instruments;
    // SHORT_LOCATE_ORDER is the last part of the snapshot. Nothing is subscribed yet, so no quotes
    // mix into the list and it can be compared as a whole.
    while (types.empty() || types.back() != "SHORT_LOCATE_ORDER") {
        auto e = push.next();
        ASSERT_FALSE(e.is_null()) << "snapshot ended early after " << json(types).dump();
        types.push_back(e["type"]);
        if (e["type"] == "ACCOUNTS") accounts = e["body"];
        if (e["type"] == "INSTRUMENTS") {
            for (const auto& i : e["body"]) instruments[i["symbol"]] = i;
        }
    }
    // 39 instruments, four to a message.
    std::vector<std::string> expected{"ACCOUNTS", "USER_SETTINGS", "VODO_DEFAULT_BROKERAGE_ROUTING",
                                      "SHORT_LOCATE_DESTINATIONS"};
    // Nine messages of four instruments and one of three make ten.
    expected.insert(expected.end(), 10, "INSTRUMENTS");
    expected.insert(expected.end(),
                    {"ACCOUNT_METRICS", "POSITIONS", "ORDERS", "SHORT_LOCATE_ORDER"});
    EXPECT_EQ(types, expected);
    EXPECT_EQ(accounts["currentAccount"]["id"], "DEMO1001");
    ASSERT_GE(accounts["availableAccounts"].size(), 2u);
    EXPECT_EQ(accounts["availableAccounts"][0]["paperMoney"], true);
    EXPECT_EQ(accounts["availableAccounts"][1]["paperMoney"], false);
    EXPECT_EQ(instruments["EURUSD"]["precision"], 5);
    EXPECT_EQ(instruments["AAPL"]["priceIncrement"], 0.01);
    EXPECT_EQ(instruments["AAPL"]["id"], 1001);

    EXPECT_EQ(browser
                  .call("PUT", "/api/marketdata",
                        {{"symbolsToAdd", {"AAPL"}}, {"symbolsToRemove", json::array()}})
                  .status,
              200u);
    // The first quote for the symbol can only come after the subscription above. Its ask is the
    // basis for every limit price that follows.
    const auto quote = push.wait_for(
        "QUOTE", [](const json& e) { return e["body"][0]["symbol"] == "AAPL"; })["body"][0];
    ASSERT_TRUE(quote["ask"].is_number());
    EXPECT_LT(quote["bid"].get<double>(), quote["ask"].get<double>());

    // A BUY limit above the ask fills at once; its request id holds text outside ASCII, so
    // the length prefixes of the ORDERS messages count UTF-16 units.
    const double ask = quote["ask"];
    auto placed = browser.call("POST", "/api/orders/single",
                               limit_order("DEMO1001", "AAPL", 10, cents(ask + 0.5),
                                           "gwt-uid-1000-\xc3\xa9\xf0\x9f\x98\x80"));
    ASSERT_EQ(placed.status, 200u) << placed.body;
    const std::int64_t bought = json::parse(placed.body)["orderId"];
    const auto filled =
        find_order(push.wait_for("ORDERS", order_in_status(bought, "FILLED")), bought);
    EXPECT_TRUE(filled["orderChainId"].is_string());
    // The chain id is a separate number from the order id. Cancelling needs the chain id, so a
    // client that mixes the two up would fail.
    EXPECT_NE(filled["orderChainId"], std::to_string(bought));
    EXPECT_GE(filled["version"].get<int>(), 2);
    EXPECT_EQ(filled["quantity"], 10.0);
    EXPECT_EQ(filled["legs"][0]["positionEffect"], "OPENING");
    const double buy_price = filled["averagePrice"];
    // A fill may be better than the limit but never worse, so the exact price is not fixed here.
    EXPECT_LE(buy_price, cents(ask + 0.5));
    // Waits for the size, as an earlier POSITIONS message may still show the account without the
    // position.
    const auto positions = push.wait_for("POSITIONS", [](const json& e) {
        return e["body"].size() == 1 && e["body"][0]["quantity"] == 10.0;
    });
    const std::string position_code = positions["body"][0]["positionKey"]["positionCode"];
    EXPECT_EQ(positions["body"][0]["positionKey"]["instrumentId"], 1001);

    // A BUY limit far below the market rests and is cancelled by its chain id.
    placed = browser.call("POST", "/api/orders/single",
                          limit_order("DEMO1001", "AAPL", 5, cents(ask * 0.8)));
    const std::int64_t resting = json::parse(placed.body)["orderId"];
    const auto working =
        find_order(push.wait_for("ORDERS", order_in_status(resting, "WORKING")), resting);
    const std::string chain = working["orderChainId"];
    EXPECT_EQ(browser.call("DELETE", "/api/orders/cancel?accountId=DEMO1001&orderChainId=" + chain)
                  .status,
              200u);
    push.wait_for("ORDERS", order_in_status(resting, "CANCELED"));
    // The same request again: the order is no longer open, so the platform answers with a conflict
    // instead of repeating its success.
    EXPECT_EQ(browser.call("DELETE", "/api/orders/cancel?accountId=DEMO1001&orderChainId=" + chain)
                  .status,
              409u);

    // Selling part of the position reports a CLOSING leg and realises profit and loss.
    placed = browser.call("POST", "/api/orders/single",
                          limit_order("DEMO1001", "AAPL", -4, std::nullopt));
    const std::int64_t sold = json::parse(placed.body)["orderId"];
    const auto sale = find_order(push.wait_for("ORDERS", order_in_status(sold, "FILLED")), sold);
    EXPECT_EQ(sale["legs"][0]["positionEffect"], "CLOSING");
    EXPECT_EQ(sale["legs"][0]["positionCode"], position_code);
    // Rounded to cents as the platform reports it. Bought at 100.02 and sold at 100.00, four
    // shares give -0.08.
    const double realised =
        std::round((sale["averagePrice"].get<double>() - buy_price) * 4 * 100) / 100;
    push.wait_for("POSITIONS", [](const json& e) {
        return e["body"].size() == 1 && e["body"][0]["quantity"] == 6.0;
    });
    // Takes the first metrics after the smaller position has shown up, so the figure already
    // includes the sale.
    const auto metrics = push.wait_for("ACCOUNT_METRICS")["body"]["allMetrics"];
    EXPECT_NEAR(metrics["dayClosedPl"].get<double>(), realised, 1e-6);

    // Settings saved over the push channel come back as USER_SETTINGS.
    const std::string save =
        R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_DEMO1001 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})";
    ASSERT_TRUE(client.ws_send(save).has_value());
    push.wait_for("USER_SETTINGS", [](const json& e) {
        return e["body"]["settings"].contains("DEFAULT_ORDER_ROUTE_DEMO1001 STOCK");
    });

    // Account switch: announced on the open channel, then a new channel starts on it.
    Headers switch_headers = browser.xhr();
    EXPECT_EQ(
        client.request("POST", "/dxweb/api/accounts/switch?accountId=LIVE2001", switch_headers)
            ->status,
        200u);
    push.wait_for("ACCOUNT_SWITCHED",
                  [](const json& e) { return e["body"]["accountId"] == "LIVE2001"; });
    // Comes after the announcement on the same channel. The orders placed on the demo account must
    // not appear under the live one.
    const auto live_orders = push.wait_for("ORDERS");
    EXPECT_EQ(live_orders["accountId"], "LIVE2001");
    EXPECT_TRUE(live_orders["body"].empty());

    ASSERT_TRUE(browser.open_push().has_value());
    // A new reader, so envelopes left over from the old channel cannot be taken for those of the
    // new one.
    PushReader second(client);
    const auto again = second.wait_for("ACCOUNTS");
    EXPECT_EQ(again["body"]["currentAccount"]["id"], "LIVE2001");
    // This channel's handshake was not read raw, so the reader met it on its way to ACCOUNTS.
    EXPECT_EQ(second.handshakes().size(), 1u);
    EXPECT_EQ(second.wait_for("POSITIONS")["accountId"], "LIVE2001");

    // The journal holds what the client sent, headers in the order sent.
    std::ifstream in(journal);
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    // Finds the first order of the test, the purchase of 10, which the quantity check below relies
    // on.
    const auto order_line = std::find_if(lines.begin(), lines.end(), [](const json& l) {
        return l["method"] == "POST" && l["path"] == "/dxweb/api/orders/single";
    });
    ASSERT_NE(order_line, lines.end());
    std::vector<std::string> names;
    for (const auto& h : (*order_line)["headers"]) names.push_back(h[0]);
    // Host and Content-Length come from the client itself; the six between them are those of
    // Browser::xhr, in its order.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Host", "Content-Type", "Accept", "X-Requested-With",
                                        "X-CSRF-Token", "Origin", "Cookie", "Content-Length"}));
    // The journal stores the body as a string and not as nested JSON, so it has to be parsed a
    // second time.
    EXPECT_EQ(json::parse((*order_line)["body"].get<std::string>())["quantity"], 10);
    // Messages received on the push channel are journalled too, with "WS" in place of a method.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const json& l) {
        return l["method"] == "WS" && l["body"] == save;
    }));
}

TEST(DxSim, RefusesMissingCookiesAndWrongCsrf) {
    SimProcess sim({"--port", "0"});
    ASSERT_NE(sim.port(), 0);
    SimClient client(sim.port(), "");
    Browser browser{client, "", {}, {}};
    // Sent before any login, so the jar is empty and the refusal is for the missing session.
    EXPECT_EQ(browser.call("GET", "/api/instruments/info?symbol=AAPL").status, 401u);
    EXPECT_EQ(browser.login("demo", "wrong")["loginInfoTO"]["successful"], false);
    // After a failed login the cookies exist but the session is not authenticated, and the push
    // channel is refused just like a REST call.
    EXPECT_EQ(browser.open_push().error(), "status 401");

    ASSERT_EQ(browser.login()["loginInfoTO"]["successful"], true);
    const auto info = browser.call("GET", "/api/instruments/info?symbol=EURUSD");
    ASSERT_EQ(info.status, 200u);
    EXPECT_EQ(json::parse(info.body)["precision"], 5);
    EXPECT_EQ(browser.call("GET", "/api/instruments/info?symbol=NOPE").status, 404u);
    const auto suggest =
        browser.call("GET",
                     "/api/suggest/multiasset?text=sp&instrumentTypes=STOCK&instrumentTypes=ETF"
                     "&groupBy=NONE");
    EXPECT_EQ(json::parse(suggest.body)["root"]["suggests"][0]["name"], "SPY");

    const auto order = limit_order("DEMO1001", "AAPL", 1, std::nullopt).dump();
    Headers wrong = browser.xhr();
    // Entry 3 of Browser::xhr is the X-CSRF-Token header. The session itself is valid here, so the
    // answer is 403 and not 401.
    wrong[3].second = "not-the-token";
    EXPECT_EQ(client.request("POST", "/api/orders/single", wrong, order)->status, 403u);
    Headers missing = browser.xhr();
    missing.erase(missing.begin() + 3);
    EXPECT_EQ(client.request("POST", "/api/orders/single", missing, order)->status, 403u);
    Headers unquoted = browser.xhr();
    auto jar = browser.jar;
    // Removes the first and the last character, the quotes that belong to the cookie's value.
    jar["DXTFID"] = jar["DXTFID"].substr(1, jar["DXTFID"].size() - 2);
    unquoted[5].second = "DXTFID=" + jar["DXTFID"] + "; JSESSIONID=" + jar["JSESSIONID"];
    // The token is correct, but without the quotes the session is not recognised, which gives 401
    // and not 403.
    EXPECT_EQ(client.request("POST", "/api/orders/single", unquoted, order)->status, 401u);

    const auto old_framework =
        std::regex_replace(kConnectorQuery, std::regex("2\\.3\\.2"), "2.1.0");
    // The cookies are valid, so only the changed framework version can be the cause of the
    // refusal.
    EXPECT_EQ(client.ws_open(old_framework, {{"Cookie", browser.cookies()}}).error(), "status 501");
}

TEST(DxSim, RejectsOrdersWithTradeLogReasons) {
    SimProcess sim({"--port", "0", "--quote-ms", "50"});
    SimClient client(sim.port(), "");
    Browser browser{client, "", {}, {}};
    ASSERT_EQ(browser.login()["loginInfoTO"]["successful"], true);
    ASSERT_TRUE(browser.open_push().has_value());
    PushReader push(client);
    // Reads to the end of the snapshot, so that the waits below see only messages caused by the
    // test's own orders.
    push.wait_for("SHORT_LOCATE_ORDER");

    auto mismatched = limit_order("DEMO1001", "AAPL", 1, 100.0);
    // The first test shows AAPL as instrument 1001, so this id contradicts the symbol in the same
    // leg.
    mismatched["legs"][0]["instrumentId"] = 1002;
    auto wrong_side = limit_order("DEMO1001", "AAPL", 1, 100.0);
    // The quantity stays positive, which means buying, so side and sign disagree.
    wrong_side["orderSide"] = "SELL";
    // Each order breaks one rule and names the key it must produce. The buying power case asks for
    // 9000 shares at 250.0, which is 2,250,000.
    const struct {
        json order;
        std::string key;
    } cases[] = {
        {limit_order("DEMO1001", "AAPL", 20000, 100.0), "order.quantity.max"},
        {limit_order("DEMO1001", "AAPL", 2.5, 100.0), "order.quantity.increment"},
        {limit_order("DEMO1001", "AAPL", 1, 100.005), "order.price.tick"},
        {limit_order("DEMO1001", "TSLA", 9000, 250.0), "order.buyingPower.insufficient"},
        {limit_order("DEMO1001", "NOPE", 1, 1.0), "instrument.unknown"},
        {mismatched, "instrument.mismatch"},
        {wrong_side, "order.side.mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto placed = browser.call("POST", "/api/orders/single", c.order);
        // A rejected order is still accepted over HTTP and gets an id. Only the push channel tells
        // that it was rejected, so the client must not take 200 for success.
        ASSERT_EQ(placed.status, 200u) << placed.body;
        const std::int64_t id = json::parse(placed.body)["orderId"];
        const auto rejected =
            find_order(push.wait_for("ORDERS", order_in_status(id, "REJECTED")), id);
        EXPECT_TRUE(rejected["rejectReason"].is_string());
        // ORDERS is awaited before MESSAGE because wait_for throws away what it skips. The order
        // id is text in this envelope, unlike in ORDERS.
        const auto message = push.wait_for("MESSAGE", [&](const json& e) {
            return e["body"][0]["parametersTO"]["orderKey"] == std::to_string(id);
        })["body"][0];
        EXPECT_EQ(message["messageCategory"], "TRADE_LOG");
        EXPECT_EQ(message["parametersTO"]["orderStatus"], "REJECTED");
        EXPECT_EQ(message["parametersTO"]["rejectReason"]["key"], c.key);
        EXPECT_TRUE(message["parametersTO"]["rejectReason"]["parameters"].is_array());
        EXPECT_TRUE(message["parametersTO"]["rejectReason"]["errorCode"].is_number_integer());
    }
    // Without an account the request itself is refused, so no order comes into being, in contrast
    // to the cases above.
    EXPECT_EQ(browser.call("POST", "/api/orders/single", limit_order("", "AAPL", 1, 1.0)).status,
              400u);
}

TEST(DxSim, ShortLocateOffersAreAcceptedDeclinedOrRefused) {
    SimProcess sim({"--port", "0", "--locate-ms", "20"});
    SimClient client(sim.port(), "");
    Browser browser{client, "", {}, {}};
    ASSERT_EQ(browser.login()["loginInfoTO"]["successful"], true);
    ASSERT_TRUE(browser.open_push().has_value());
    PushReader push(client);
    push.wait_for("SHORT_LOCATE_ORDER");

    // Asks for 300 shares and returns the id once the inquiry has an outcome. It also checks that
    // outcome: GME is refused, every other symbol gets an offer.
    auto offered = [&](const std::string& symbol) -> std::int64_t {
        const auto r = browser.call(
            "POST", "/api/shortlocate/issue?accountId=DEMO1001&symbol=" + symbol + "&quantity=300");
        EXPECT_EQ(json::parse(r.body)["status"], "OK");
        const std::int64_t id = json::parse(r.body)["orderId"];
        const auto e = push.wait_for("SHORT_LOCATE_ORDER", [&](const json& m) {
            for (const auto& l : m["body"]) {
                // PRICE_INQUIRED is the state before the answer. Any other state ends the wait, so
                // a refusal is reported at once and does not run into the timeout.
                if (l["orderId"] == id && l["state"] != "PRICE_INQUIRED") return true;
            }
            return false;
        });
        for (const auto& l : e["body"]) {
            if (l["orderId"] == id) {
                EXPECT_EQ(l["state"], symbol == "GME" ? "REJECTED" : "LOCATE_OFFER_RECEIVED");
            }
        }
        return id;
    };
    const auto accepted = offered("AAPL");
    const auto r = browser.call("POST",
                                "/api/shortlocate/accept?accountId=DEMO1001"
                                "&shortLocateOrderId=" +
                                    std::to_string(accepted));
    EXPECT_EQ(json::parse(r.body)["status"], "OK");
    push.wait_for("SHORT_LOCATE_ORDER", [&](const json& m) {
        for (const auto& l : m["body"]) {
            if (l["orderId"] == accepted && l["state"] == "LOCATE_FILLED") {
                // Returns the comparison itself, so a filled locate with another quantity keeps
                // the wait going until it times out.
                return l["filledQuantity"] == 300;
            }
        }
        return false;
    });
    const auto declined = offered("MSFT");
    browser.call(
        "POST", "/api/shortlocate/decline?accountId=DEMO1001&locateId=" + std::to_string(declined));
    push.wait_for("SHORT_LOCATE_STATUS", [&](const json& m) {
        // Here the id is text, while in SHORT_LOCATE_ORDER it is a number.
        return m["body"]["id"] == std::to_string(declined) && m["body"]["status"] == "DECLINED";
    });
    offered("GME");
    const auto again = browser.call("POST",
                                    "/api/shortlocate/accept?accountId=DEMO1001"
                                    "&shortLocateOrderId=" +
                                        std::to_string(declined));
    // An offer that was declined cannot be accepted later. The failure is in the status field of
    // the body.
    EXPECT_EQ(json::parse(again.body)["status"], "FAILED");
}

TEST(DxSim, MarketDataPartialFillsCloseAndHistory) {
    // Each option serves one part of the test: fast quotes for the second half of the fill, and a
    // short heartbeat interval for the quiet channel at the end.
    SimProcess sim({"--port", "0", "--quote-ms", "10", "--partial-fills", "--heartbeat-ms", "200"});
    SimClient client(sim.port(), "");
    Browser browser{client, "", {}, {}};
    ASSERT_EQ(browser.login()["loginInfoTO"]["successful"], true);
    ASSERT_TRUE(browser.open_push().has_value());
    PushReader push(client);
    push.wait_for("SHORT_LOCATE_ORDER");

    // Subscribes to the same symbol under two models. They count as separate books, so the ladder
    // below has two entries.
    const json books{{"symbolsToAdd",
                      {{{"modelFilter", "ORDER"}, {"symbol", "MSFT"}},
                       {{"modelFilter", "COMPOSITE_REGIONAL"}, {"symbol", "MSFT"}}}},
                     {"symbolsToRemove", json::array()}};
    EXPECT_EQ(browser.call("PUT", "/api/marketdepth", books).status, 200u);
    const auto ladder = push.wait_for("LADDER")["body"];
    ASSERT_EQ(ladder.size(), 2u);
    std::set<std::string> models;
    for (const auto& book : ladder) {
        models.insert(book["orderBookSymbol"]["modelFilter"]);
        // Bids are sorted with the best price first, and the best bid must lie below the best ask.
        EXPECT_GT(book["bids"][0]["price"].get<double>(), book["bids"][1]["price"].get<double>());
        EXPECT_LT(book["bids"][0]["price"].get<double>(), book["asks"][0]["price"].get<double>());
        EXPECT_FALSE(book["asks"][0]["marketMakerTOs"].empty());
    }
    EXPECT_EQ(models, (std::set<std::string>{"ORDER", "COMPOSITE_REGIONAL"}));
    EXPECT_EQ(browser
                  .call("PUT", "/api/timeandsale",
                        {{"symbolsToAdd", {"MSFT"}}, {"symbolsToRemove", json::array()}})
                  .status,
              200u);
    const auto print = push.wait_for("TIME_AND_SALE")["body"][0];
    EXPECT_EQ(print["symbol"], "MSFT");
    EXPECT_TRUE(print["list"][0]["price"].is_number());

    // With partial fills a crossing order fills half at once and the rest at the next step.
    auto placed = browser.call("POST", "/api/orders/single",
                               limit_order("DEMO1001", "MSFT", 10, std::nullopt));
    const std::int64_t id = json::parse(placed.body)["orderId"];
    // Of the 10 shares 5 are filled, and the order remains WORKING. The price is not checked, as
    // the quotes move.
    push.wait_for("ORDERS", [&](const json& e) {
        const auto o = find_order(e, id);
        return !o.is_null() && o["status"] == "WORKING" && o["filledQuantity"] == 5.0;
    });
    push.wait_for("ORDERS", order_in_status(id, "FILLED"));
    // Asking for the full 10 skips the state in which only the first half had been filled.
    const auto position = push.wait_for("POSITIONS", [](const json& e) {
        return !e["body"].empty() && e["body"][0]["quantity"] == 10.0;
    })["body"][0];

    // Closing the position sells it all with a CLOSING leg.
    const json close{{"positionKey",
                      {{"accountId", "DEMO1001"},
                       {"positionCode", position["positionKey"]["positionCode"]},
                       {"symbol", "MSFT"}}},
                     {"requestId", "gwt-uid-5555-close"}};
    placed = browser.call("POST", "/api/positions/close", close);
    ASSERT_EQ(placed.status, 200u) << placed.body;
    const std::int64_t closing = json::parse(placed.body)["orderId"];
    const auto closed =
        find_order(push.wait_for("ORDERS", order_in_status(closing, "FILLED")), closing);
    // Minus the whole position, so a long holding of 10 is closed by a sale of -10.
    EXPECT_EQ(closed["quantity"], -10.0);
    EXPECT_EQ(closed["legs"][0]["positionEffect"], "CLOSING");
    push.wait_for("POSITIONS", [](const json& e) { return e["body"].empty(); });
    // The same request again finds no position any more, so nothing is sold twice.
    EXPECT_EQ(browser.call("POST", "/api/positions/close", close).status, 404u);

    // The largest 64-bit value as upper bound takes in everything: the purchase and the closing
    // order. The range from 0 to 1 below ends before either was placed and must be empty.
    const auto history =
        browser.call("POST", "/api/orders/historyToOrders?from=0&to=" +
                                 std::to_string(std::numeric_limits<int64_t>::max()));
    EXPECT_EQ(json::parse(history.body).size(), 2u);
    EXPECT_TRUE(
        json::parse(browser.call("POST", "/api/orders/historyToOrders?from=0&to=1").body).empty());

    // Without subscriptions the channel falls quiet, and heartbeats come.
    const json none{{"symbolsToAdd", json::array()}, {"symbolsToRemove", books["symbolsToAdd"]}};
    browser.call("PUT", "/api/marketdepth", none);
    browser.call("PUT", "/api/timeandsale",
                 {{"symbolsToAdd", json::array()}, {"symbolsToRemove", {"MSFT"}}});
    bool heartbeat = false;
    // Messages sent before the subscriptions ended may still be waiting, so up to 200 texts are
    // read through. Each read may take 3 s, well above the heartbeat interval of 200 ms.
    for (int i = 0; i < 200 && !heartbeat; ++i) {
        auto text = client.ws_read(3s);
        ASSERT_TRUE(text.has_value());
        heartbeat = *text == "1|X";
    }
    EXPECT_TRUE(heartbeat);
}

// The push channel's faults, each seen on the raw text messages after the handshake.
TEST(DxSim, PushChannelFaults) {
    // Each check gets the raw texts of one channel. Index 0 is the handshake, so texts.at(1) is
    // the first message of the snapshot unless batching is on.
    const struct {
        std::vector<std::string> args;
        std::function<void(const std::vector<std::string>&)> check;
    } cases[] = {
        {{"--close-after-messages", "3"},
         [](const std::vector<std::string>& texts) {
             ASSERT_EQ(texts.size(), 4u) << "handshake and three messages, then the close";
             EXPECT_NE(texts.back().find("\"VODO_DEFAULT_BROKERAGE_ROUTING\""), std::string::npos);
         }},
        {{"--batch", "3"},
         [](const std::vector<std::string>& texts) {
             // With three messages to a batch, the handshake shares its text message with the
             // first two snapshot messages.
             const auto parts = split_messages(texts.at(0));
             ASSERT_TRUE(parts.has_value());
             ASSERT_EQ(parts->size(), 3u);
             EXPECT_EQ((*parts)[0].substr(36), "|0|X|");
             EXPECT_EQ(json::parse((*parts)[1])["type"], "ACCOUNTS");
         }},
        {{"--split-message", "1"},
         [](const std::vector<std::string>& texts) {
             // The first half alone has a prefix larger than its content. Only both texts joined
             // give a whole message, so a client has to carry the rest over.
             EXPECT_FALSE(split_messages(texts.at(1)).has_value());
             const auto whole = split_messages(texts.at(1) + texts.at(2));
             ASSERT_TRUE(whole.has_value());
             EXPECT_EQ(json::parse(whole->at(0))["type"], "ACCOUNTS");
         }},
        {{"--wrong-length", "2"},
         [](const std::vector<std::string>& texts) {
             EXPECT_TRUE(split_messages(texts.at(1)).has_value());
             const auto& t = texts.at(2);
             const auto bar = t.find('|');
             // The stated length is 7 more than the real one. The message before it is intact,
             // which shows that only the chosen one is affected.
             EXPECT_EQ(std::stoul(t.substr(0, bar)), utf16_units(t.substr(bar + 1)) + 7);
         }},
        {{"--garbage-part", "1"},
         [](const std::vector<std::string>& texts) {
             // The prefix is right, as the text has 15 characters, but the content does not parse.
             // It is an extra message: ACCOUNTS still follows it.
             EXPECT_EQ(texts.at(1), "15|this is no JSON");
             EXPECT_NE(texts.at(2).find("\"ACCOUNTS\""), std::string::npos);
         }},
        {{"--no-accounts"},
         [](const std::vector<std::string>& texts) {
             // The missing part must not end the snapshot early, so the last message is checked as
             // well.
             for (const auto& t : texts) EXPECT_EQ(t.find("\"ACCOUNTS\""), std::string::npos);
             EXPECT_NE(texts.back().find("\"SHORT_LOCATE_ORDER\""), std::string::npos);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        // A copy, because the table is const and the port option has to be added. A new process
        // for each case keeps the faults apart.
        auto args = c.args;
        args.insert(args.begin(), {"--port", "0"});
        SimProcess sim(args);
        SimClient client(sim.port(), "");
        Browser browser{client, "", {}, {}};
        ASSERT_EQ(browser.login()["loginInfoTO"]["successful"], true);
        ASSERT_TRUE(browser.open_push().has_value());
        std::vector<std::string> texts;
        while (texts.empty() || texts.back().find("\"SHORT_LOCATE_ORDER\"") == std::string::npos) {
            auto t = client.ws_read(3s);
            // The channel that closes early never sends the last message of the snapshot; the
            // failed read ends the loop instead.
            if (!t) break;
            texts.push_back(*t);
        }
        c.check(texts);
    }
}

TEST(DxSim, EndpointFaults) {
    // All faults are switched on at once, each for its own endpoint. Login has none and must work
    // as usual, which shows that faults are matched by path.
    SimProcess sim({"--port", "0", "--fail-endpoint", "/api/orders/single=503", "--fail-endpoint",
                    "/api/marketdata=429", "--garbage-endpoint", "/api/instruments/info",
                    "--stall-endpoint", "/api/suggest/multiasset", "--delay-endpoint",
                    "/api/timeandsale=50", "--refuse-switch", "--fail-endpoint",
                    "/client/connector=429"});
    SimClient client(sim.port(), "");
    Browser browser{client, "", {}, {}};
    ASSERT_EQ(browser.login()["loginInfoTO"]["successful"], true);
    EXPECT_EQ(
        browser.call("POST", "/api/orders/single", limit_order("DEMO1001", "AAPL", 1, 1.0)).status,
        503u);
    EXPECT_EQ(browser.call("PUT", "/api/marketdata", {{"symbolsToAdd", {"AAPL"}}}).status, 429u);
    const auto garbage = browser.call("GET", "/api/instruments/info?symbol=AAPL");
    EXPECT_EQ(garbage.status, 200u);
    // The status says 200, so only parsing the body reveals the fault.
    EXPECT_FALSE(json::accept(garbage.body));
    EXPECT_EQ(browser.call("PUT", "/api/timeandsale", {{"symbolsToAdd", {"AAPL"}}}).status, 200u);
    EXPECT_EQ(browser.call("POST", "/api/accounts/switch?accountId=LIVE2001").status, 403u);
    // Waits no more than 300 ms for an answer that does not come. This has to be the last request
    // on this client, because its connection stays stalled.
    EXPECT_EQ(
        client.request("GET", "/api/suggest/multiasset?text=A", browser.xhr(), "", 300ms).error(),
        "timeout");

    // Other connections still answer while one is stalled.
    SimClient other(sim.port(), "");
    // The platform knows a session by its cookies and not by its connection, so the copied jar and
    // token are enough without a second login.
    Browser second{other, "", browser.jar, browser.csrf};
    const auto check = second.call("POST", "/api/prospectiveMetrics/orders/single",
                                   limit_order("DEMO1001", "AAPL", 1, 100.0));
    EXPECT_TRUE(json::parse(check.body)["resultingBP"].is_number());
    EXPECT_EQ(second.open_push().error(), "status 429");
}

TEST(DxSim, DeduplicatesOrdersByRequestId) {
    SimProcess sim({"--port", "0", "--dedupe-request-id"});
    SimClient client(sim.port(), "");
    Browser browser{client, "", {}, {}};
    ASSERT_EQ(browser.login()["loginInfoTO"]["successful"], true);
    const auto order = limit_order("DEMO1001", "AAPL", 1, 100.0, "gwt-uid-4321-same");
    // The identical request twice stands for a client that repeats an order because it did not see
    // the answer. Both answers must name the same order.
    const auto first = browser.call("POST", "/api/orders/single", order);
    const auto second = browser.call("POST", "/api/orders/single", order);
    EXPECT_EQ(json::parse(first.body)["orderId"], json::parse(second.body)["orderId"]);
    // Only the request id differs, which proves that the id and not the order's content decides
    // what is a duplicate.
    auto other = order;
    other["requestId"] = "gwt-uid-4321-other";
    EXPECT_NE(json::parse(browser.call("POST", "/api/orders/single", other).body)["orderId"],
              json::parse(first.body)["orderId"]);
}

TEST(DxSim, TlsFaults) {
    brevalto::testing::TempDir dir("dxsim");
    const auto ca = (dir.path() / "ca.pem").string();
    {
        // Each block ends its simulator before the next one starts, as all three write their CA to
        // the same file.
        SimProcess sim({"--port", "0", "--tls", "--ca-out", ca, "--foreign-cert"});
        SimClient client(sim.port(), ca);
        const auto r = client.request("GET", "/", {});
        ASSERT_FALSE(r.has_value());
        // rfind with position 0 tests for a prefix. The failure must come from the TLS layer,
        // since the certificate is not signed by the authority the client was given.
        EXPECT_EQ(r.error().rfind("tls:", 0), 0u) << r.error();
    }
    {
        SimProcess sim({"--port", "0", "--tls", "--ca-out", ca, "--stall-tls"});
        SimClient client(sim.port(), ca);
        EXPECT_EQ(client.request("GET", "/", {}, "", 300ms).error(), "timeout");
    }
    {
        SimProcess sim({"--port", "0", "--tls", "--ca-out", ca, "--stall-ws"});
        SimClient client(sim.port(), ca);
        Browser browser{client, "", {}, {}};
        ASSERT_EQ(browser.login()["loginInfoTO"]["successful"], true);
        // The login over TLS succeeds first, so the timeout can only come from the WebSocket
        // upgrade, which is taken in and never answered.
        EXPECT_EQ(client.ws_open(kConnectorQuery, {{"Cookie", browser.cookies()}}, 300ms).error(),
                  "timeout");
    }
}

}  // namespace
}  // namespace dxsim::testing
