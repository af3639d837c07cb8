// Display texts of errors, the live-account guard and the debug representations.
#include <gtest/gtest.h>

#include "brevalto/broker.hpp"
#include "brevalto/error.hpp"
#include "brevalto/repr.hpp"

namespace brevalto {
namespace {

// Compares exact results: the display lines of errors built by their factory functions, the
// verdicts of the account guard, and the debug form repr gives to optionals and containers. The
// areas meet in the live-account message, which embeds the repr of the paper flag, so a change to
// how repr writes an optional bool breaks the first test as well as the last.
TEST(Error, DisplayTexts) {
    const std::pair<Error, std::string> cases[] = {
        {Error::config("x"), "config error: x"},
        {Error::login("x"), "login failed: x"},
        {Error::http("HTTP 403 from https://h/p: denied"),
         "HTTP error: HTTP 403 from https://h/p: denied"},
        {Error::websocket("x"), "WebSocket error: x"},
        {Error::json("x"), "JSON error: x"},
        {Error::io("x"), "IO error: x"},
        {Error::outcome_unknown("x"), "outcome unknown: x"},
        {Error::refused("Orders refused: x"), "Orders refused: x"},
        {Error::live_account_guard("L1", std::nullopt),
         "live account guard: account L1 is not a paper account (paperMoney=None). Set "
         "allow_live = true to trade on live accounts."},
        {Error::live_account_guard("L1", false),
         "live account guard: account L1 is not a paper account (paperMoney=Some(false)). Set "
         "allow_live = true to trade on live accounts."},
        {Error::live_account_guard("L1", true),
         "live account guard: account L1 is not a paper account (paperMoney=Some(true)). Set "
         "allow_live = true to trade on live accounts."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(LiveAccountGuard, OnlyKnownPaperAccountsPass) {
    AccountEntry paper{"P", {}, {}, {}, {}, true};
    AccountEntry live{"L", {}, {}, {}, {}, false};
    AccountEntry unknown_flag{"U", {}, {}, {}, {}, std::nullopt};
    // With the second argument false, the flag must be present and true for the account to pass.
    EXPECT_TRUE(check_live_account(paper, false));
    EXPECT_EQ(check_live_account(live, false).error(), Error::live_account_guard("L", false));
    // A missing flag is refused just as false is, and the error keeps the difference by carrying
    // nullopt.
    EXPECT_EQ(check_live_account(unknown_flag, false).error(),
              Error::live_account_guard("U", std::nullopt));
    // Having no account entry at all is also refused, with "unknown" in place of the id.
    EXPECT_EQ(check_live_account(std::nullopt, false).error(),
              Error::live_account_guard("unknown", std::nullopt));
    // With the second argument true, a live account passes, and so does an absent one.
    EXPECT_TRUE(check_live_account(live, true));
    EXPECT_TRUE(check_live_account(std::nullopt, true));
}

TEST(Repr, DebugRepresentations) {
    EXPECT_EQ(repr(std::optional<std::string>{}), "None");
    // Quotes and newlines are escaped, so the result stays on one line.
    EXPECT_EQ(repr(std::optional<std::string>{"A\"b\n"}), R"(Some("A\"b\n"))");
    // A whole number keeps its ".0", which tells a double from an integer.
    EXPECT_EQ(repr(std::optional<double>{1.0}), "Some(1.0)");
    EXPECT_EQ(repr(std::optional<double>{0.1}), "Some(0.1)");
    EXPECT_EQ(repr(std::optional<double>{-1234.5}), "Some(-1234.5)");
    EXPECT_EQ(repr(std::optional<bool>{false}), "Some(false)");
    EXPECT_EQ(repr(std::vector<std::string>{"X", "Y"}), R"(["X", "Y"])");
    EXPECT_EQ(
        repr(std::map<std::string, std::map<std::string, std::string>>{{"A", {{"STOCK", "R"}}}}),
        R"({"A": {"STOCK": "R"}})");
    EXPECT_EQ(repr(std::optional<std::map<std::string, std::string>>{}), "None");
}

}  // namespace
}  // namespace brevalto
