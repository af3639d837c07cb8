// Splitting push-channel text messages, the debug lines of the push path, and hostile input.
#include "frame.hpp"

#include <chrono>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "brevalto/diag.hpp"
#include "brevalto/trading_state.hpp"
#include "test_util.hpp"

// Feeds hand-built push-channel texts to parse_frame and FrameAssembler and compares the tracking
// id, the kinds of message and the bytes still kept with tables of expected values. Messages are
// reduced to strings by kinds(), so that a whole result compares as one vector. The debug lines
// need a second process: DebugLines starts this same binary with the switch set and reads its
// standard error through a pipe, while ParseFrameDebugChild does the writing there. Both walk
// debug_cases() in the same order, which is how output is matched to its case. The last test
// throws random damage at the parser and checks after each frame that a good one still parses.
extern char** environ;

namespace brevalto::dxtrade {
namespace {

using testing::capture_stderr;
using testing::framed;

// Has 36 characters, the length of a tracking id. The lengths below build on that: "|0|X|" adds 5
// for 41, and "|0|" adds 3 for 39.
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Each message as the type it came from ("Quotes", or the envelope type when unhandled).
std::vector<std::string> kinds(const FrameResult& result) {
    std::vector<std::string> out;
    for (const auto& m : result.messages) {
        // An unhandled message carries its own type name, so it is reported by that name, while a
        // parsed one is reported by the alternative it holds.
        if (auto* u = std::get_if<msg::Unhandled>(&m)) {
            out.push_back(u->type);
        } else if (std::holds_alternative<msg::Quotes>(m)) {
            out.push_back("Quotes");
        } else if (std::holds_alternative<msg::AccountSwitched>(m)) {
            out.push_back("AccountSwitched");
        } else {
            // Any other alternative shows as its position in the variant, so an unexpected one
            // fails the comparison with a readable value instead of being passed over.
            out.push_back(fmt::format("#{}", m.index()));
        }
    }
    return out;
}

TEST(ParseFrame, SplitsPartsAndLengthPrefixedEntries) {
    const std::string first = fmt::format("41|{}|0|X|", kId);
    const std::string pipe_json = R"({"type":"A|B","body":"x|y"})";
    // The same id in capitals. Compared as text it differs from kId, so it can stand for a second
    // id and shows that the case of the letters is kept.
    const std::string upper_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    struct Case {
        std::string what;
        std::string text;
        std::optional<std::string> tracking_id;
        std::vector<std::string> kinds;
    };
    // The rows pair correct lengths with wrong ones. {"type":"A"} is 12 units, so "12|" fits it,
    // but a "|" right after it is no length and sends the whole text to the plain split. A length
    // of 9 cuts the same envelope short, with the same outcome. In the row with a second id in a
    // later entry, 2 * 36 + 2 = 74 covers both ids and the "|" after each, so the envelope behind
    // them is an entry of its own.
    const Case cases[] = {
        {"the real first frame", first, std::string(kId), {}},
        {"length, id, 0", fmt::format("39|{}|0|", kId), std::string(kId), {}},
        {"a wrong length before the id", fmt::format("5|{}|0|", kId), std::string(kId), {}},
        {"upper-case id", fmt::format("{}|{}|0|", upper_id.size() + 3, upper_id), upper_id, {}},
        {"one envelope", framed(R"({"type":"X"})"), std::nullopt, {"X"}},
        {"one envelope, no length", R"({"type":"X"})", std::nullopt, {"X"}},
        {"hello", "5|hello", std::nullopt, {}},
        {"broken JSON", "8|{\"type\":", std::nullopt, {}},
        {"two envelopes separated by |",
         R"(12|{"type":"A"}|12|{"type":"B"})",
         std::nullopt,
         {"A", "B"}},
        {"two envelopes, no lengths", R"({"type":"A"}|{"type":"B"})", std::nullopt, {"A", "B"}},
        {"a second id is a non-JSON part",
         fmt::format("{}|{}|{}|{}", kId, upper_id, framed(R"({"type":"A"})"), "0"),
         std::string(kId),
         {"A"}},
        {"a second id in a later entry",
         fmt::format("{}|{}|{}|{}", 2 * kId.size() + 2, kId, upper_id, framed(R"({"type":"A"})")),
         std::string(kId),
         {"A"}},
        {"JSON holding | survives its length", framed(pipe_json), std::nullopt, {"A|B"}},
        {"two envelopes separated by | under one length",
         framed(R"({"type":"A"}|{"type":"B"}|)") + framed(R"({"type":"C"})"),
         std::nullopt,
         {"A", "B", "C"}},
        {"messages back to back",
         framed(R"({"type":"A"})") + framed(pipe_json),
         std::nullopt,
         {"A", "A|B"}},
        {"first frame followed by messages",
         first + framed(pipe_json) + framed(R"({"type":"C"})"),
         std::string(kId),
         {"A|B", "C"}},
        {"heartbeat", "1|X", std::nullopt, {}},
        {"bare heartbeat", "X", std::nullopt, {}},
        {"empty text", "", std::nullopt, {}},
        {"empty entries", "0|0|", std::nullopt, {}},
        {"huge length", "99999999999999999999999999|{\"type\":\"A\"}", std::nullopt, {"A"}},
        {"a length too short", "9|{\"type\":\"A\"}", std::nullopt, {"A"}},
        {"bad envelope does not stop the next",
         framed(R"({"type":"QUOTE","body":{}})") + framed("nonsense") +
             framed(R"({"type":"QUOTE","body":[{"symbol":"A","bid":1}]})"),
         std::nullopt,
         {"QUOTE", "Quotes"}},
    };
    // Each row is independent, and the name streamed into both checks tells which one failed.
    for (const auto& c : cases) {
        const auto result = parse_frame(c.text);
        EXPECT_EQ(result.tracking_id, c.tracking_id) << c.what;
        EXPECT_EQ(kinds(result), c.kinds) << c.what;
    }

    // Many messages back to back, with a "|" inside each.
    std::string many;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        // The doubled braces are fmt's escape for literal ones. For i = 7 the message is
        // {"type":"T|7"}; if any length were ignored, the cut at its "|" would leave two broken
        // halves and the lists would differ.
        many += framed(fmt::format(R"({{"type":"T|{}"}})", i));
        expected.push_back(fmt::format("T|{}", i));
    }
    EXPECT_EQ(kinds(parse_frame(many)), expected);
}

TEST(ParseFrame, EnvelopeWithTypeOnlyHasNullMembers) {
    auto result = parse_frame(framed(R"({"type":"X"})"));
    // Stops the test here when the count is wrong, since the next line indexes the first message.
    ASSERT_EQ(result.messages.size(), 1u);
    // std::get throws when another alternative is held, so this line also checks that the type was
    // left unhandled.
    const auto& m = std::get<msg::Unhandled>(result.messages[0]);
    EXPECT_EQ(m.type, "X");
    EXPECT_TRUE(m.body.is_null());
}

TEST(ParseFrame, LengthsCountUtf16CodeUnits) {
    // "é" is one unit in two bytes, "😀" two units in four bytes; the "|" inside the JSON means
    // only a correct length keeps the message whole.
    const std::string message =
        "{\"type\":\"ACCOUNT_SWITCHED\",\"body\":{\"accountId\":\"\xC3\xA9|"
        "\xF0\x9F\x98\x80\"}}";
    // Guards the numbers used below: 58 bytes, less 1 for "é" and 2 for the emoji, give 55 UTF-16
    // units, and less 1 and 3 they give 54 characters.
    ASSERT_EQ(message.size(), 58u);
    const std::string units = "55";
    // The second copy is reached only if the first cut lands exactly on its end, so two whole
    // messages prove the count on both sides.
    auto result = parse_frame(units + "|" + message + units + "|" + message);
    ASSERT_EQ(kinds(result), (std::vector<std::string>{"AccountSwitched", "AccountSwitched"}));
    EXPECT_EQ(std::get<msg::AccountSwitched>(result.messages[0]).account_id,
              "\xC3\xA9|\xF0\x9F\x98\x80");

    // Counts in bytes or in characters do not fit: the plain split cuts the message at "|".
    EXPECT_TRUE(parse_frame("58|" + message).messages.empty());
    // 54 units end one short of the closing brace, and the "}" left over cannot begin a length.
    EXPECT_TRUE(parse_frame("54|" + message).messages.empty());
}

// A kept entry whose announced length never arrives is given up kTailWait after it was kept:
// it and the texts that came since are split on "|", so the messages after one with too large
// a length survive. A message completed in time, however slowly, stays whole.
TEST(FrameAssembler, GivesUpAnEntryWhoseLengthNeverArrives) {
    using Clock = FrameAssembler::Clock;
    using std::chrono::milliseconds;
    const std::string quote = R"({"type":"QUOTE","body":[{"symbol":"OK","bid":1}]})";
    // The account id holds a "|", so this message comes through only when it is cut by its length.
    // That makes it the probe for whether an entry stayed whole.
    const std::string switched = R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B|C"}})";
    const std::string entry = framed(switched);
    // One received text and its arrival time, counted from the start of the row.
    struct Text {
        int at_ms;
        std::string text;
    };
    // One scenario: the texts are fed in order, then expire is called once, and the kinds gathered
    // over all these calls are compared at the end.
    struct Row {
        std::string name;
        std::vector<Text> texts;
        int expire_at_ms;  // the reader's wake-up after the texts
        std::vector<std::string> kinds;
        bool kept;  // something is still kept at the end
    };
    // The wait ends at exactly 2000 ms: a text at 2000 gives the entry up, one at 1999 does not.
    // In the row with two kept entries the first is completed at 1500 and the next is kept from
    // then, so finishing it at 3000 is in time; a wait still counted from 0 would have cut it up.
    // In the last row the quote is 49 units announced as 56, so the entry ends seven units into
    // the next text, after 49|{"ty, and the rest is no valid prefix.
    const std::vector<Row> rows = {
        {"a huge length, then texts past the wait",
         {{0, "99999999|" + quote}, {500, framed(quote)}, {1'000, entry}, {2'000, framed(quote)}},
         2'000,
         {"Quotes", "Quotes", "AccountSwitched", "Quotes"},
         false},
        {"a huge length on a quiet channel: the wake-up gives it up",
         {{0, "99999999|" + quote}, {100, framed(quote) + framed(quote)}},
         2'000,
         {"Quotes", "Quotes", "Quotes"},
         false},
        {"before the wait nothing is given up",
         {{0, "99999999|" + quote}, {1'999, framed(quote)}},
         1'999,
         {},
         true},
        {"a message split slowly but within the wait stays whole",
         {{0, entry.substr(0, 10)}, {1'000, entry.substr(10, 20)}, {1'900, entry.substr(30)}},
         5'000,
         {"AccountSwitched"},
         false},
        {"a second kept entry has its own wait",
         {{0, framed(quote) + entry.substr(0, 10)},
          {1'500, entry.substr(10) + entry.substr(0, 10)},
          {3'000, entry.substr(10)}},
         3'000,
         {"Quotes", "AccountSwitched", "AccountSwitched"},
         false},
        {"a length seven too large loses nothing",
         {{0, std::to_string(quote.size() + 7) + "|" + quote}, {10, framed(quote)}},
         20,
         {"Quotes", "Quotes"},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Times are made up from a fixed point and passed in, so the test never sleeps and the
        // boundary can be hit to the millisecond.
        const Clock::time_point start{};
        // A new assembler for each row, because it carries its kept tail from call to call.
        FrameAssembler assembler;
        std::vector<std::string> got;
        // Parses what the assembler hands out and appends the kinds, so the order of the collect
        // calls is the order checked in the end.
        auto collect = [&got](const std::string& whole) {
            for (auto& kind : kinds(parse_frame(whole))) got.push_back(std::move(kind));
        };
        for (const auto& text : row.texts) {
            const std::string whole = assembler.feed(text.text, start + milliseconds(text.at_ms));
            // The given-up text arrived before what feed returned, so it is collected first.
            // Swapping these two calls would report the messages out of order.
            collect(assembler.take_given_up());
            collect(whole);
        }
        // Plays the reader waking up without a new text, which is the only way an entry is given
        // up on a quiet channel.
        const std::string whole = assembler.expire(start + milliseconds(row.expire_at_ms));
        collect(assembler.take_given_up());
        collect(whole);
        EXPECT_EQ(got, row.kinds);
        EXPECT_EQ(assembler.pending() > 0, row.kept);
        // The deadline and the byte count must agree: a deadline exists exactly while something is
        // kept, otherwise a reader would wake for nothing or never.
        EXPECT_EQ(assembler.give_up_at().has_value(), row.kept);
    }
}

// The debug lines, checked in a child process started with BREVALTO_DEBUG set, since the switch
// is read once per process.
struct DebugCase {
    std::string frame;
    std::vector<std::string> lines;  // "*" stands for any text
};

// Each frame with the full list of lines it must write, in order. A missing accountId is expected
// as null, and a raw body is expected with its keys sorted, so "side" before "orderId" in the
// frame comes out the other way round. The "*" covers the JSON parser's own wording, which the
// test does not pin down.
std::vector<DebugCase> debug_cases() {
    return {
        {"5|hello", {"[ws] Non-JSON frame part (5 chars): hello"}},
        {"7|{\"type\"", {"[ws] Failed to parse envelope: * | raw: {\"type\""}},
        {"{\"body\":1}",
         {"[ws] Failed to parse envelope: missing field `type` | raw: {\"body\":1}"}},
        {"[1]", {"[ws] Non-JSON frame part (3 chars): [1]"}},
        {fmt::format("41|{}|0|X|", kId), {"[ws] Non-JSON frame part (1 chars): X"}},
        {fmt::format("{}|{}", kId, kId),
         {fmt::format("[ws] Non-JSON frame part (36 chars): {}", kId)}},
        {framed(R"({"type":"X","accountId":"A1","body":{"b":[1,2.5]}})"),
         {"[ws] Got message type=X accountId=\"A1\"",
          "[ws] Unhandled message type=X body={\"b\":[1,2.5]}"}},
        {framed(R"({"type":"QUOTE","accountId":7,"body":[{"date":1.5}]})"),
         {"[ws] Got message type=QUOTE accountId=7",
          "[ws] Failed to parse QUOTE body: invalid type for field `date`: floating point, "
          "expected i64",
          "[ws] Unhandled message type=QUOTE body=[{\"date\":1.5}]"}},
        {framed(R"({"type":"ORDERS","body":[{"side":"SELL","orderId":1}]})"),
         {"[ws] Got message type=ORDERS accountId=null",
          "[ws] ORDERS raw body: [{\"orderId\":1,\"side\":\"SELL\"}]"}},
        {framed(R"({"type":"POSITIONS","body":{}})"),
         {"[ws] Got message type=POSITIONS accountId=null", "[ws] POSITIONS raw body: {}",
          "[ws] Failed to parse POSITIONS body: invalid type for field `body`: map, expected a "
          "sequence",
          "[ws] Unhandled message type=POSITIONS body={}"}},
        {framed(R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":1,"state":"EXPIRED"}]})"),
         {"[ws] Got message type=SHORT_LOCATE_ORDER accountId=null",
          "[ws] SHORT_LOCATE_ORDER raw body: [{\"orderId\":1,\"state\":\"EXPIRED\"}]"}},
        {framed(R"({"type":"SHORT_LOCATE_QUOTE","body":{"symbol":"GME"}})"),
         {"[ws] Got message type=SHORT_LOCATE_QUOTE accountId=null",
          "[ws] SHORT_LOCATE_QUOTE raw body: {\"symbol\":\"GME\"}",
          "[ws] Failed to convert SHORT_LOCATE_QUOTE body to ShortLocateRequest",
          "[ws] Unhandled message type=SHORT_LOCATE_QUOTE body={\"symbol\":\"GME\"}"}},
        {framed(R"({"type":"SHORT_LOCATE_STATUS","body":{"id":5}})"),
         {"[ws] Got message type=SHORT_LOCATE_STATUS accountId=null",
          "[ws] SHORT_LOCATE_STATUS raw body: {\"id\":5}",
          "[ws] Failed to parse SHORT_LOCATE_STATUS body: invalid type for field `id`: integer, "
          "expected a string",
          "[ws] Unhandled message type=SHORT_LOCATE_STATUS body={\"id\":5}"}},
        {framed(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B"}})"),
         {"[ws] Got message type=ACCOUNT_SWITCHED accountId=null", "[ws] ACCOUNT_SWITCHED to B"}},
        {framed(R"({"type":"ACCOUNT_METRICS","accountId":"A","body":{}})"),
         {"[ws] Got message type=ACCOUNT_METRICS accountId=\"A\"",
          "[ws] Unhandled message type=ACCOUNT_METRICS body={}"}},
        {framed(
             R"({"type":"VODO_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"A":{"STOCK":"SMART"}}}})"),
         {"[ws] Got message type=VODO_DEFAULT_BROKERAGE_ROUTING accountId=null",
          "[ws] DEFAULT_ROUTES: {\"A\": {\"STOCK\": \"SMART\"}}"}},
        {framed(R"({"type":"VODO_DEFAULT_BROKERAGE_ROUTING","body":{}})"),
         {"[ws] Got message type=VODO_DEFAULT_BROKERAGE_ROUTING accountId=null",
          "[ws] Failed to parse VODO_DEFAULT_BROKERAGE_ROUTING: missing field `defaultRoutes`",
          "[ws] Unhandled message type=VODO_DEFAULT_BROKERAGE_ROUTING body={}"}},
        {framed(R"({"type":"USER_SETTINGS","body":{"settings":{"a":"1","b":"2"}}})"),
         {"[ws] Got message type=USER_SETTINGS accountId=null", "[ws] USER_SETTINGS: 2 keys"}},
        {framed(R"({"type":"USER_SETTINGS","body":[]})"),
         {"[ws] Got message type=USER_SETTINGS accountId=null",
          "[ws] Failed to parse USER_SETTINGS: invalid type: sequence, expected struct "
          "UserSettingsBody",
          "[ws] Unhandled message type=USER_SETTINGS body=[]"}},
        {framed(R"({"type":"SUMMARY","body":[{"quantity":"1"}]})"),
         {"[ws] Got message type=SUMMARY accountId=null",
          "[ws] Failed to parse SUMMARY body: invalid type for field `quantity`: string, expected "
          "i64",
          "[ws] Unhandled message type=SUMMARY body=[{\"quantity\":\"1\"}]"}},
        {framed(
             R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"FILLED"}}]})"),
         {"[ws] Got message type=MESSAGE accountId=null",
          "[ws] Unhandled message type=MESSAGE body=[{\"messageCategory\":\"TRADE_LOG\","
          "\"parametersTO\":{\"orderStatus\":\"FILLED\"}}]"}},
        {framed(R"({"type":"QUOTE","accountId":{"x":[true]},"body":[{"symbol":"A"}]})"),
         {"[ws] Got message type=QUOTE accountId={\"x\":[true]}"}},
    };
}

// Set by DebugLines for the process it starts. In an ordinary run it is absent and the child test
// skips itself.
constexpr const char* kChildVariable = "BREVALTO_DXTRADE_DEBUG_CHILD";

// Runs in the child: every case's frame through parse_frame and to_events.
TEST(ParseFrameDebugChild, WriteLines) {
    if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "runs as a child process only";
    for (const auto& c : debug_cases()) {
        // The separator comes before the frame, so each case opens its own group in the output,
        // even one that writes no line at all.
        diag::write_line("---");
        // The messages go on through to_events as well, so that lines written at that stage are
        // compared too.
        for (auto& m : parse_frame(c.frame).messages) to_events(std::move(m));
    }
}

// Compares a line with a pattern in which the first "*" matches any run of characters, an empty
// one included; a pattern without it must match exactly.
bool line_matches(std::string_view line, std::string_view pattern) {
    const auto star = pattern.find('*');
    if (star == std::string_view::npos) return line == pattern;
    const auto head = pattern.substr(0, star);
    const auto tail = pattern.substr(star + 1);
    // The size check keeps head and tail from sharing characters. With the pattern "ab*ba" the
    // line "aba" begins with "ab" and ends with "ba", but has 3 characters where 4 are needed.
    return line.size() >= head.size() + tail.size() && line.starts_with(head) &&
           line.ends_with(tail);
}

TEST(ParseFrame, DebugLines) {
    // out[0] is the end the parent reads, out[1] the end the child writes to as its standard
    // error.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child, in the order added, before the program starts.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    // The test framework reports on standard output, which is discarded so that the pipe carries
    // standard error only.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The two variables come first, and the parent's own BREVALTO_DEBUG is left out of the copy
    // below, so the child sees that name once.
    std::vector<std::string> env_text = {"BREVALTO_DEBUG=", std::string(kChildVariable) + "=1"};
    for (char** e = environ; *e; ++e) {
        if (!std::string_view(*e).starts_with("BREVALTO_DEBUG=")) env_text.emplace_back(*e);
    }
    // Holds pointers into the strings of env_text, so it is filled only after that vector is
    // complete: a later push_back could move the strings and leave the pointers dangling.
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    // The environment array, like argv, must end with a null pointer.
    env.push_back(nullptr);
    // On Linux this link names the running program, so the child is this very test binary wherever
    // it was built.
    std::string self = "/proc/self/exe";
    // Restricts the child to the one writing test. Without the filter it would run DebugLines too
    // and start another child, without end.
    std::string filter = "--gtest_filter=ParseFrameDebugChild.WriteLines";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so 0 is the only success value.
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string written;
    char buffer[4096];
    ssize_t n = 0;
    // read returns 0 only when no write end is open any more, which is why the parent has closed
    // its own copy; otherwise this loop would never finish. Reading comes before waitpid because a
    // child that fills the pipe blocks until someone empties it.
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
        written.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A failed or crashed child fails the test here, with its output shown to explain why.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << written;

    // Split the child's output into the lines of each case.
    std::vector<std::vector<std::string>> got;
    std::size_t start = 0;
    while (start < written.size()) {
        const auto end = written.find('\n', start);
        // When the last line has no newline, end is npos and the length is huge, but substr stops
        // at the end of the text.
        const std::string line = written.substr(start, end - start);
        start = end == std::string::npos ? written.size() : end + 1;
        if (line == "---") {
            got.emplace_back();
        } else if (!got.empty()) {
            // Lines before the first separator belong to no case and are dropped.
            got.back().push_back(line);
        }
    }
    const auto cases = debug_cases();
    // Must hold before the loop indexes got by case. It also catches a child that skipped its
    // test, which would exit with 0 but write no separator.
    ASSERT_EQ(got.size(), cases.size()) << written;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& want = cases[i].lines;
        // The counts are compared first, and the inner loop runs only while they agree, so
        // got[i][k] stays in range.
        bool same = got[i].size() == want.size();
        for (std::size_t k = 0; same && k < want.size(); ++k) {
            same = line_matches(got[i][k], want[k]);
        }
        EXPECT_TRUE(same) << "frame " << cases[i].frame << "\nwrote:\n"
                          << fmt::format("{}", fmt::join(got[i], "\n")) << "\nwanted:\n"
                          << fmt::format("{}", fmt::join(want, "\n"));
    }
}

TEST(ParseFrame, NoDebugLinesWhenDebugIsOff) {
    // The switch cannot be turned off once the process has read it, so with it on there is nothing
    // to test here.
    if (diag::debug_enabled()) GTEST_SKIP() << "BREVALTO_DEBUG is set";
    const std::string written = capture_stderr([] {
        for (const auto& c : debug_cases()) {
            for (auto& m : parse_frame(c.frame).messages) to_events(std::move(m));
        }
    });
    EXPECT_EQ(written, "");
}

// Random and mutated frames: nothing may crash, throw or hang, and a good envelope after the
// damage must still come through.
TEST(ParseFrame, SurvivesHostileInput) {
    // Well-formed frames of many message types, so that a small mutation gets past the framing and
    // reaches the parsers of the bodies. Some carry extreme values, such as an expiry of
    // 99999999999999999.
    std::vector<std::string> corpus = {
        fmt::format("41|{}|0|X|", kId),
        framed(
            R"({"type":"QUOTE","accountId":null,"body":[{"symbol":"AAPL","bid":1.5,"ask":2,"markPrice":1.75,"date":1700000000123}]})"),
        framed(
            R"({"type":"ORDERS","accountId":"A","body":[{"orderId":1,"quantity":-5,"instruments":{"X":1},"createdTime":1}]})"),
        framed(
            R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":1},"availableAccounts":[{"id":"B","tradeAssetTypes":["STOCK"]}]}})"),
        framed(
            R"({"type":"LADDER","body":[{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":[{"price":1,"size":2,"marketMakerTOs":[{"exchangeCode":"X","size":1}]}]}]})"),
        framed(
            R"({"type":"TIME_AND_SALE","body":[{"symbol":"A","list":[{"time":1,"price":2,"size":3}]}]})"),
        framed(
            R"({"type":"SHORT_LOCATE_ORDER","body":[{"orderId":1,"offerQuantity":3,"expiresIn":99999999999999999}]})"),
        framed(
            R"({"type":"SHORT_LOCATE_QUOTE","body":{"id":"x","rate":0.5,"expirationTime":-99999999999999999}})"),
        framed(
            R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"r","orderKey":"k"}}]})"),
        framed(R"({"type":"USER_SETTINGS","body":{"settings":{"a":"é😀|"}}})"),
        framed(
            R"({"type":"VODO_DEFAULT_BROKERAGE_ROUTING","body":{"defaultRoutes":{"A":{"STOCK":"S"}}}})"),
        framed(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["X"]}})"),
        framed(R"({"type":"TRADE","body":[{"symbol":"A","last":1,"volume":2}]})"),
        framed(R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":1}]})"),
        framed(
            R"({"type":"INSTRUMENTS","body":[{"id":1,"symbol":"A","additionalFields":{"a":"b"}}]})"),
        framed(R"({"type":"POSITIONS","body":[{"positionKey":{"instrumentId":1}}]})"),
        framed(R"({"type":"ACCOUNT_METRICS","accountId":"A","body":{"allMetrics":{"equity":1}}})"),
        framed(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B"}})"),
    };
    // Characters that steer the framing and JSON: separators, digits, the letters of true, false
    // and null. The bytes of the two multi-byte characters are drawn singly, so they mostly give
    // broken UTF-8, and 0xFF is never valid in it.
    const std::string alphabet = "|{}[]\":,0123456789-.eEtrufalsn \\\xC3\xA9\xF0\x9F\x98\x80\xFF";
    // A fixed seed makes a failure repeatable with the same standard library; the distributions
    // may differ between libraries.
    std::mt19937_64 rng(20240601);
    // Returns an index from 0 to n - 1. n must be at least 1, since 0 - 1 would wrap round to the
    // largest value.
    auto pick = [&rng](std::size_t n) {
        return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng));
    };
    // Works on its own copy, so the corpus stays intact, and applies one to four random edits to
    // it.
    auto mutate = [&](std::string s) {
        const std::size_t rounds = 1 + pick(4);
        for (std::size_t r = 0; r < rounds; ++r) {
            // An edit may have emptied the string. Position 0 is then still valid for inserting
            // and erasing, while the cases that overwrite a character check for it themselves.
            const std::size_t at = s.empty() ? 0 : pick(s.size());
            switch (pick(7)) {
                case 0:
                    if (!s.empty()) s[at] = alphabet[pick(alphabet.size())];
                    break;
                case 1:
                    s.insert(at, 1, alphabet[pick(alphabet.size())]);
                    break;
                case 2:
                    // Removes one to eight bytes; erase stops at the end of the string when fewer
                    // are left.
                    s.erase(at, pick(8) + 1);
                    break;
                case 3:
                    s.insert(at, s.substr(at, pick(16) + 1));
                    break;
                case 4:
                    s += corpus[pick(corpus.size())];
                    break;
                case 5:
                    // Shifting by 0 to 63 bits spreads the false lengths over all magnitudes, from
                    // a single digit to twenty, instead of nearly always huge ones.
                    s.insert(at, std::to_string(rng() >> pick(64)) + "|");
                    break;
                default:
                    if (!s.empty()) s[at] = static_cast<char>(rng());
                    break;
            }
        }
        return s;
    };
    std::vector<std::string> frames;
    for (int i = 0; i < 3000; ++i) frames.push_back(mutate(corpus[pick(corpus.size())]));
    for (int i = 0; i < 500; ++i) {
        // Pure noise of 0 to 199 bytes, the empty text included.
        std::string random(pick(200), '\0');
        for (auto& c : random) c = static_cast<char>(rng());
        frames.push_back(std::move(random));
    }
    // Nesting 900 deep and properly closed, placed in the body of a valid envelope, so that it
    // gets as far as the code handling bodies.
    const std::string deep = std::string(900, '[') + std::string(900, ']');
    frames.push_back(framed(R"({"type":"LIMITS","body":)" + deep + "}"));
    frames.push_back(framed(R"({"type":"QUOTE","body":)" + deep + "}"));
    frames.push_back(std::string(100000, '['));
    // Nothing but separators: the plain split sees only empty parts.
    frames.push_back(std::string(100000, '|'));
    std::string digits;
    // After "1|" and its one unit comes a "|", which is no length, so the text falls back to the
    // plain split with 20000 all-digit parts.
    for (int i = 0; i < 20000; ++i) digits += "1|";
    frames.push_back(digits);
    // A length far beyond what 64 bits can hold.
    frames.push_back(std::string(5000, '9') + "|x");
    // Each byte announces a four-byte character that never follows.
    frames.push_back(std::string(20000, '\xF0'));
    // The text ends inside the character that its first byte announces, so counting units must not
    // step past the end.
    frames.push_back("3|\xF0\xF0");

    // A part too big for the reused parser still parses.
    std::string big = R"({"type":"QUOTE","body":[)";
    // Builds about 1.38 million bytes, 23 for each quote after the first.
    for (int i = 0; i < 60000; ++i) big += i ? R"(,{"symbol":"S","bid":1})" : R"({"symbol":"S"})";
    big += "]}";
    auto big_result = parse_frame(framed(big));
    ASSERT_EQ(big_result.messages.size(), 1u);
    EXPECT_EQ(std::get<msg::Quotes>(big_result.messages[0]).updates.size(), 60000u);

    const std::string good = framed(R"({"type":"QUOTE","body":[{"symbol":"OK","bid":1}]})");
    (void)capture_stderr([&] {
        // One state takes the events of all the frames, so odd values from one frame are still
        // there when the next is applied.
        TradingState state;
        for (const auto& frame : frames) {
            for (auto& m : parse_frame(frame).messages) {
                for (auto& e : to_events(std::move(m))) state.apply(std::move(e));
            }
            // Parsing a good frame after each bad one shows that nothing kept between calls was
            // left damaged. It must give exactly one message, of the parsed kind.
            const auto after = parse_frame(good);
            ASSERT_EQ(after.messages.size(), 1u);
            ASSERT_TRUE(std::holds_alternative<msg::Quotes>(after.messages[0]));
        }
    });
}

}  // namespace
}  // namespace brevalto::dxtrade
