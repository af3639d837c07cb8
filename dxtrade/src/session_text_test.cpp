// CSRF token, Set-Cookie values, the cookie header, query values and URLs.
#include "session_text.hpp"

#include <gtest/gtest.h>

#include "frame.hpp"

namespace brevalto::dxtrade {
namespace {

TEST(CsrfToken, FoundWhateverTheAttributeOrderAndEmptyWhenUnsafe) {
    struct Case {
        std::string page;
        std::string token;
    };
    const Case cases[] = {
        {R"(<html><meta id="csrf-token" name="csrf" content="abc-123"></html>)", "abc-123"},
        {R"(<meta content="tok_9" name="csrf" id="csrf-token">)", "tok_9"},
        {R"(<META Name='csrf' Content='single'/>)", "single"},
        {R"(<meta name="other" content="x"><meta name="csrf" content="second">)", "second"},
        {R"(<html>no tag</html>)", ""},
        {R"(<meta name="csrf">)", ""},
        {R"(<meta name="csrf" content="unclosed)", ""},
        {"<meta name=\"csrf\" content=\"a\r\nX-Evil: 1\">", ""},
        {"<meta name=\"csrf\" content=\"has space\">", ""},
        {"<meta name=\"csrf\" content=\"\">", ""},
        {"<metadata name=\"csrf\" content=\"no\">", ""},
        {std::string("<meta name=\"csrf\" content=\"a\0b\">", 31), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(read_csrf_token(c.page), c.token) << c.page;
}

TEST(SetCookie, NameAndValueBeforeTheAttributes) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(read_set_cookie("JSESSIONID=E2A9.jvmroute; Path=/; HttpOnly"),
              (P{"JSESSIONID", "E2A9.jvmroute"}));
    EXPECT_EQ(read_set_cookie(" a = b ;x"), (P{"a", "b"}));
    EXPECT_EQ(read_set_cookie("DXTFID=\"82eb6bec\""), (P{"DXTFID", "\"82eb6bec\""}));
    EXPECT_EQ(read_set_cookie("empty="), (P{"empty", ""}));
    EXPECT_EQ(read_set_cookie("k=v=w"), (P{"k", "v=w"}));
    EXPECT_FALSE(read_set_cookie("novalue; Path=/"));
    EXPECT_FALSE(read_set_cookie("=v"));
    EXPECT_FALSE(read_set_cookie("a=b\r\nInjected: 1"));

    // The header lines libcurl hands over: only Set-Cookie, in any case, without the line end.
    using V = std::optional<std::string_view>;
    EXPECT_EQ(set_cookie_header_value("Set-Cookie: a=b; Path=/\r\n"), V("a=b; Path=/"));
    EXPECT_EQ(set_cookie_header_value("set-cookie:\t x=\r\n"), V("x="));
    EXPECT_EQ(set_cookie_header_value("SET-COOKIE:\r\n"), V(""));
    EXPECT_EQ(set_cookie_header_value("Set-Cookie"), V());
    EXPECT_EQ(set_cookie_header_value("Set-Cookie2: a=b\r\n"), V());
    EXPECT_EQ(set_cookie_header_value("X-Set-Cookie: a=b\r\n"), V());

    CookieJar jar;
    EXPECT_EQ(cookie_header(jar), "");
    jar["a"] = "1";
    jar["b"] = "2";
    EXPECT_EQ(cookie_header(jar), "a=1; b=2");
}

TEST(QueryValue, OnlyUnreservedCharactersStay) {
    EXPECT_EQ(encode_query_value("ACC-1_2.3~z"), "ACC-1_2.3~z");
    EXPECT_EQ(encode_query_value("a&orderChainId=9"), "a%26orderChainId%3D9");
    EXPECT_EQ(encode_query_value("x y/#?+%"), "x%20y%2F%23%3F%2B%25");
    EXPECT_EQ(encode_query_value("\xC3\xA9"), "%C3%A9");
}

TEST(Urls, BaseUrlPushUrlAndHost) {
    EXPECT_EQ(trim_base_url("https://h:8443//"), "https://h:8443");
    const std::string wss = push_channel_url("https://h:8443");
    EXPECT_TRUE(wss.starts_with("wss://h:8443/client/connector?X-Atmosphere-tracking-id=0&"));
    EXPECT_TRUE(wss.ends_with("&sessionState=dx-new&guest-mode=false"));
    EXPECT_TRUE(push_channel_url("http://h/base").starts_with("ws://h/base/client/connector?"));
    EXPECT_EQ(url_host("https://h:8443/base/x"), "h:8443");
    EXPECT_EQ(url_host("h:1"), "h:1");
}

// Redirects are followed only within the origin: two URLs share it exactly when these agree.
TEST(Urls, OriginOfAUrl) {
    const std::pair<std::string_view, std::optional<std::string>> rows[] = {
        {"https://Platform.Example:8443/api/x?y", "https://platform.example:8443"},
        {"HTTPS://h/api", "https://h:443"},
        {"https://h:443/", "https://h:443"},
        {"wss://h/client/connector", "https://h:443"},
        {"ws://127.0.0.1:8080?q", "http://127.0.0.1:8080"},
        {"http://h:080#f", "http://h:80"},
        {"http://[::1]:9/a", "http://[::1]:9"},
        {"ftp://h/", std::nullopt},
        {"/api/auth/login", std::nullopt},
        {"https://user@h/", std::nullopt},
        {"https://:443/", std::nullopt},
        {"https://h:44x/", std::nullopt},
    };
    for (const auto& [url, origin] : rows) EXPECT_EQ(url_origin(url), origin) << url;
}

// A large message split across text messages is completed by the next ones; the split may fall
// inside the length digits.
TEST(FrameAssembler, JoinsAMessageSplitAcrossTextMessages) {
    const std::string message = R"({"type":"X","body":"a|b"})";
    const std::string entry = std::to_string(message.size()) + "|" + message;
    for (std::size_t cut = 1; cut < entry.size(); ++cut) {
        FrameAssembler assembler;
        const std::string first = assembler.feed("1|X" + entry.substr(0, cut));
        EXPECT_EQ(first, "1|X") << cut;
        EXPECT_EQ(assembler.feed(entry.substr(cut)), entry) << cut;
        EXPECT_EQ(assembler.pending(), 0u);
    }
    FrameAssembler three;
    EXPECT_EQ(three.feed(entry.substr(0, 5)), "");
    EXPECT_EQ(three.feed(entry.substr(5, 5)), "");
    const FrameResult result = parse_frame(three.feed(entry.substr(10)));
    ASSERT_EQ(result.messages.size(), 1u);

    // Text outside the length grammar is passed on whole, and nothing is kept.
    FrameAssembler plain;
    EXPECT_EQ(plain.feed("X"), "X");
    EXPECT_EQ(plain.feed("abc|{"), "abc|{");
    EXPECT_EQ(plain.pending(), 0u);
}

TEST(FrameAssembler, DropsATailOverItsLimit) {
    FrameAssembler assembler;
    const std::string huge(FrameAssembler::kTailLimit + 10, 'a');
    EXPECT_EQ(assembler.feed("2|{}99999999|" + huge), "2|{}");
    EXPECT_EQ(assembler.pending(), 0u);

    // Also when the tail grows past the limit in many texts.
    FrameAssembler pieces;
    EXPECT_EQ(pieces.feed("99999999|"), "");
    const std::string mebibyte(std::size_t{1} << 20, 'a');
    for (int i = 0; i < 15; ++i) EXPECT_EQ(pieces.feed(mebibyte), "");
    EXPECT_EQ(pieces.pending(), 9 + (std::size_t{15} << 20));
    EXPECT_EQ(pieces.feed(mebibyte), "");
    EXPECT_EQ(pieces.pending(), 0u);
    EXPECT_EQ(pieces.feed("1|X"), "1|X");
}

// A message that comes a byte at a time (characters of two and four bytes cut too) is kept
// whole until its last byte, then passed on once with what follows it.
TEST(FrameAssembler, AMessageInManySmallTextsComesOutWhole) {
    std::string body;
    for (int i = 0; i < 100; ++i) body += "\xC3\xA9\xF0\x9F\x98\x80|7|";
    const std::string message = R"({"type":"X","body":")" + body + R"("})";
    // é is one UTF-16 unit, the emoji two: 3 units for the 6 bytes.
    const std::size_t units = message.size() - 100 * 3;
    const std::string entry = std::to_string(units) + "|" + message;
    FrameAssembler assembler;
    for (std::size_t i = 0; i + 1 < entry.size(); ++i) {
        ASSERT_EQ(assembler.feed(entry.substr(i, 1)), "") << i;
        ASSERT_EQ(assembler.pending(), i + 1);
    }
    EXPECT_EQ(assembler.feed(entry.substr(entry.size() - 1) + "1|X2|"), entry + "1|X");
    EXPECT_EQ(assembler.pending(), 2u);
    const FrameResult result = parse_frame(entry);
    ASSERT_EQ(result.messages.size(), 1u);
}

}  // namespace
}  // namespace brevalto::dxtrade
