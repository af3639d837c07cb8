// Tests of config.toml: defaults, the errors a user reads, writing it back and replacing it safely.
#include "brevalto/config.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brevalto/testing/scratch.hpp"

namespace brevalto {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// Binary mode lets bytes such as \xe9 and line ends reach the disk unchanged. The stream is a
// temporary that closes at the end of the statement, so a load on the next line sees the whole
// text. An existing file is truncated first.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that can't be opened reads as an empty string, so comparing the result with non-empty
// text also proves that the file is still there.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Bare names of the direct children, subdirectories included. They are sorted because
// directory_iterator gives no fixed order and the callers compare against a literal list.
std::vector<std::string> dir_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ConfigParse, MinimalFileTakesEveryDefault) {
    auto config = parse_config("[broker]\nbase_url = \"https://x.test\"\n");
    ASSERT_TRUE(config) << config.error().text;

    // Comparing with a default-constructed Config ties the parser's defaults to those of the
    // struct. That alone would still pass if both changed together, so the checks after it pin
    // some defaults as literal values.
    Config expected;
    expected.broker.base_url = "https://x.test";
    EXPECT_EQ(*config, expected);
    EXPECT_EQ(config->broker.broker_type, BrokerType::DxTrade);
    EXPECT_FALSE(config->account.allow_live);
    EXPECT_EQ(config->tui.refresh_ms, 100u);
    EXPECT_EQ(config->tui.debug_log, std::nullopt);
    // Order counts here, since vectors compare element by element. A binding with no quantity or
    // offset must hold nullopt, not zero.
    const std::vector<HotkeyBinding> six = {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(config->hotkeys, six);
}

// Values such as max_order_notional = 0 differ from their default (250000), so a key that was
// skipped would show up in the comparison. The input also holds two keys with no counterpart in
// Config, future_setting and broker.unknown, and parsing must still succeed.
TEST(ConfigParse, EveryKeyIsRead) {
    auto config = parse_config(R"(
theme = "dark"
hotkeys = []
future_setting = 1

[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "10.0.0.2:4001"
client_id = -2147483648
username = "trader"
password = "p@ss"
unknown = "ignored"

[account]
id = "U1234"
allow_live = true

[tui]
refresh_ms = 250
debug_log = "~/debug.log"
watchlist = ["AAPL", "MSFT"]
journal = false

[risk]
max_order_quantity = 5
max_order_notional = 0
price_collar_percent = 1.5
duplicate_window_ms = 250
max_position = 100
max_daily_loss = 1000.5
)");
    ASSERT_TRUE(config) << config.error().text;
    Config expected;
    expected.theme = "dark";
    // An explicit empty array means no hotkeys at all, whereas a file without the key gets the six
    // defaults.
    expected.hotkeys = {};
    // Filled by position, so the order follows the members of the struct. The client id is the
    // lowest signed 32-bit value; one less is rejected in the error table below. An empty base_url
    // is accepted as long as the key is present.
    expected.broker = {BrokerType::Ibkr, "", "10.0.0.2:4001", -2147483648, "trader", "p@ss"};
    expected.account = {"U1234", true};
    expected.tui = {250, "~/debug.log", {"AAPL", "MSFT"}, false};
    expected.risk = {5, 0, 1.5, 250, 100, 1000.5};
    EXPECT_EQ(*config, expected);
}

// TOML keeps integers and floats apart, so quantity = 3 has to be converted to 3.0. The second
// binding leaves both numbers out and must give nullopt for each.
TEST(ConfigParse, HotkeysAcceptIntegersForNumbers) {
    auto config = parse_config(R"(
[broker]
base_url = "u"

[[hotkeys]]
key = "F1"
action = "limit_buy"
quantity = 3
price_offset = -0.25

[[hotkeys]]
key = "F2"
action = "close_half"
)");
    ASSERT_TRUE(config) << config.error().text;
    const std::vector<HotkeyBinding> expected = {{"F1", "limit_buy", 3.0, -0.25},
                                                 {"F2", "close_half", std::nullopt, std::nullopt}};
    EXPECT_EQ(config->hotkeys, expected);
}

// Messages are compared in full, position included. Lines and columns count from 1, while array
// indexes such as hotkeys[0] count from 0.
TEST(ConfigParse, ErrorsNameTheKeyAndLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    // A wrong type or value is reported where the value starts: "client_id = " takes 12
    // characters, so its number is at column 13. A key missing from a table points at the table's
    // header, and a missing `broker` has no position at all. A repeated key points at its second
    // value, a repeated table at its second header. When two hotkeys both lack `action`, the first
    // one is reported.
    const Case cases[] = {
        {"theme = \"x\"\n", "missing field `broker`"},
        {"[broker]\nbroker_type = \"ibkr\"\n",
         "missing field `base_url` in `broker` at line 1, column 1"},
        {"[broker]\nbase_url = \"u\"\nbroker_type = \"IBKR\"\n",
         "unknown variant `IBKR`, expected `dxtrade` or `ibkr` for key `broker.broker_type` at "
         "line 3, "
         "column 15"},
        {"[broker]\nbase_url = \"u\"\nclient_id = 3000000000\n",
         "invalid value: integer `3000000000`, expected a signed 32-bit integer for key "
         "`broker.client_id` at line 3, column 13"},
        {"[broker]\nbase_url = \"u\"\nclient_id = -2147483649\n",
         "invalid value: integer `-2147483649`, expected a signed 32-bit integer for key "
         "`broker.client_id` at line 3, column 13"},
        {"[broker]\nbase_url = \"u\"\nbase_url = \"v\"\n",
         "duplicate field `base_url` at line 3, column 12"},
        {"[broker]\nbase_url = \"u\"\n[broker]\n", "duplicate field `broker` at line 3, column 1"},
        {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\nkey = \"b\"\n",
         "duplicate field `key` at line 5, column 7"},
        {"[broker]\nbase_url = 5\n",
         "invalid type: integer `5`, expected a string for key `broker.base_url` at line 2, column "
         "12"},
        {"[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = \"fast\"\n",
         "invalid type: string \"fast\", expected an unsigned 64-bit integer for key "
         "`tui.refresh_ms` "
         "at line 4, column 14"},
        {"[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = -1\n",
         "invalid value: integer `-1`, expected an unsigned 64-bit integer for key "
         "`tui.refresh_ms` "
         "at line 4, column 14"},
        {"[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"yes\"\n",
         "invalid type: string \"yes\", expected a boolean for key `account.allow_live` at line 4, "
         "column 14"},
        {"[broker]\nbase_url = \"u\"\n[risk]\nmax_order_quantity = -1\n",
         "invalid value: integer `-1`, expected a finite number, 0 or more for key "
         "`risk.max_order_quantity` at line 4, column 22"},
        {"[broker]\nbase_url = \"u\"\n[risk]\nmax_daily_loss = nan\n",
         "invalid value: floating point `nan`, expected a finite number, 0 or more for key "
         "`risk.max_daily_loss` at line 4, column 18"},
        {"[broker]\nbase_url = \"u\"\n[risk]\nmax_position = inf\n",
         "invalid value: floating point `inf`, expected a finite number, 0 or more for key "
         "`risk.max_position` at line 4, column 16"},
        {"[broker]\nbase_url = \"u\"\n[risk]\nprice_collar_percent = \"5%\"\n",
         "invalid type: string \"5%\", expected a number for key `risk.price_collar_percent` at "
         "line 4, column 24"},
        {"broker = \"u\"\n",
         "invalid type: string \"u\", expected a table for key `broker` at line 1, column 10"},
        {"hotkeys = 5\n[broker]\nbase_url = \"u\"\n",
         "invalid type: integer `5`, expected an array of tables for key `hotkeys` at line 1, "
         "column 11"},
        {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\n[[hotkeys]]\nkey = \"b\"\n",
         "missing field `action` in `hotkeys[0]` at line 3, column 1"},
        {"[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"a\"\naction = \"limit_buy\"\nquantity = "
         "\"one\"\n",
         "invalid type: string \"one\", expected a number for key `hotkeys[0].quantity` at line 6, "
         "column 12"},
        {"[broker]\nbase_url = \"u\"\n[tui]\nwatchlist = \"AAPL\"\n",
         "invalid type: string \"AAPL\", expected an array of strings for key `tui.watchlist` at "
         "line 4, column 13"},
        {"[broker]\nbase_url = \"u\"\n[tui]\nwatchlist = [\"AAPL\", 3]\n",
         "invalid type: integer `3`, expected a string for key `tui.watchlist[1]` at line 4, "
         "column 22"},
        {"[broker]\nbase_url =\n",
         "Error while parsing key-value pair: expected value, saw '\\n' at line 2, column 11"},
    };
    for (const Case& c : cases) {
        auto config = parse_config(c.text);
        // ASSERT leaves the whole test at the first row that parses by mistake, because error()
        // may only be used on a failed result. The EXPECT checks let later rows run, and the
        // printed input tells which row failed.
        ASSERT_FALSE(config) << c.text;
        EXPECT_EQ(config.error().kind, ErrorKind::ConfigError);
        EXPECT_EQ(config.error().text, c.message) << c.text;
    }
}

// Problems with reading say "Failed to read" and problems with the content say "Failed to parse",
// each with the path. The parser's own message follows the latter unchanged.
TEST(ConfigLoad, FailuresReadAsStartUpPrintsThem) {
    TempDir dir;
    const fs::path missing = dir.path() / "none.toml";
    const fs::path folder = dir.path() / "folder.toml";
    fs::create_directory(folder);
    const fs::path latin1 = dir.path() / "latin1.toml";
    // In UTF-8 the byte 0xE9 opens a three-byte sequence, but here a quote follows it, so the text
    // is invalid. It must be reported as a read failure and not as a TOML syntax error.
    write_file(latin1, "[broker]\nbase_url = \"caf\xe9\"\n");
    const fs::path no_broker = dir.path() / "no-broker.toml";
    write_file(no_broker, "[tui]\nrefresh_ms = 5\n");

    struct Case {
        fs::path path;
        std::string message;
    };
    const Case cases[] = {
        {missing, fmt::format("Config file not found: {0}. Copy config.example.toml to {0}",
                              missing.string())},
        {folder, fmt::format("Failed to read {}: Is a directory", folder.string())},
        {latin1,
         fmt::format("Failed to read {}: stream did not contain valid UTF-8", latin1.string())},
        {no_broker, fmt::format("Failed to parse {}: missing field `broker`", no_broker.string())},
    };
    for (const Case& c : cases) {
        auto config = load_config(c.path);
        ASSERT_FALSE(config) << c.path;
        EXPECT_EQ(config.error().kind, ErrorKind::ConfigError);
        EXPECT_EQ(config.error().text, c.message);
    }
}

TEST(ConfigLoad, ExampleFileLoadsWithEitherBroker) {
    // The path starts from the source directory given by the build, so the test doesn't depend on
    // the directory it is run from.
    const fs::path example = fs::path(BREVALTO_SOURCE_DIR) / "config.example.toml";
    auto dx = load_config(example);
    ASSERT_TRUE(dx) << dx.error().text;
    EXPECT_EQ(dx->broker.broker_type, BrokerType::DxTrade);
    EXPECT_FALSE(dx->broker.base_url.empty());
    EXPECT_EQ(dx->hotkeys, default_hotkeys());
    EXPECT_FALSE(dx->account.allow_live);

    // The commented IBKR block, switched on in place of the DXtrade lines, must load too.
    std::istringstream lines(read_file(example));
    std::string text;
    bool in_ibkr_block = false;
    for (std::string line; std::getline(lines, line);) {
        // Drops the active DXtrade settings, since keeping them next to the uncommented ones would
        // fail as duplicate fields. Commented lines start with "#" and don't match, so they stay.
        if (line.starts_with("broker_type = ") || line.starts_with("base_url = ")) continue;
        if (line.starts_with("# For \"ibkr\"")) in_ibkr_block = true;
        // The block runs from its heading to the next blank line; commented settings elsewhere in
        // the file stay commented.
        if (line.empty()) in_ibkr_block = false;
        // " = " tells a commented setting from prose. Erasing two characters turns "# client_id =
        // 2001" into "client_id = 2001", while explanatory lines remain comments.
        if (in_ibkr_block && line.starts_with("# ") && line.find(" = ") != std::string::npos) {
            line.erase(0, 2);
        }
        text += line + "\n";
    }
    auto ibkr = parse_config(text);
    // Both base_url and broker_type were dropped above, and base_url is required even for IBKR, so
    // this succeeds only if the commented block supplies its own.
    ASSERT_TRUE(ibkr) << ibkr.error().text;
    EXPECT_EQ(ibkr->broker.broker_type, BrokerType::Ibkr);
    EXPECT_EQ(ibkr->broker.gateway_address, "127.0.0.1:4002");
    EXPECT_EQ(ibkr->broker.client_id, 2001);
}

TEST(ConfigWrite, KeysAndTablesComeInTheFileOrder) {
    Config config;
    config.theme = "dark";
    // The user name and password are set here on purpose: the expected text has no line for
    // either.
    config.broker = {BrokerType::Ibkr, "https://x.test", "127.0.0.1:4002", 7, "user", "secret"};
    config.account = {"ACC-1", true};
    // An empty watchlist and an unset journal must not produce a line in [tui].
    config.tui = {250, "/tmp/d.log", {}, std::nullopt};
    config.risk.max_order_quantity = 500;
    config.risk.price_collar_percent = 2.5;
    config.risk.duplicate_window_ms = 300;
    config.hotkeys = {{"Alt+1", "limit_sell", 1.0, 0.05}, {"Shift+C", "close_half", {}, {}}};

    auto text = config_to_toml(config);
    ASSERT_TRUE(text) << text.error().text;
    // The text is compared exactly, so table order, blank lines and number style are all fixed.
    // Whole risk limits are written without a decimal point (250000), but hotkey quantities keep
    // one (1.0).
    EXPECT_EQ(*text, R"(theme = "dark"

[broker]
broker_type = "ibkr"
base_url = "https://x.test"
gateway_address = "127.0.0.1:4002"
client_id = 7

[account]
id = "ACC-1"
allow_live = true

[tui]
refresh_ms = 250
debug_log = "/tmp/d.log"

[risk]
max_order_quantity = 500
max_order_notional = 250000
price_collar_percent = 2.5
duplicate_window_ms = 300
max_position = 0
max_daily_loss = 0

[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 1.0
price_offset = 0.05

[[hotkeys]]
key = "Shift+C"
action = "close_half"
)");

    Config bare;
    bare.broker.base_url = "u";
    // A default Config already carries the six hotkeys, so they must be cleared to reach the empty
    // case.
    bare.hotkeys.clear();
    // The empty list is written as `hotkeys = []` above the first table header, because in TOML a
    // plain key after [broker] would belong to that table. Unset optional values, such as the
    // theme, get no line.
    EXPECT_EQ(*config_to_toml(bare), R"(hotkeys = []

[broker]
broker_type = "dxtrade"
base_url = "u"

[account]
allow_live = false

[tui]
refresh_ms = 100

[risk]
max_order_quantity = 10000
max_order_notional = 250000
price_collar_percent = 5
duplicate_window_ms = 0
max_position = 0
max_daily_loss = 0
)");
}

TEST(ConfigWrite, SaveAndLoadGiveTheSameConfigWithoutTheLogin) {
    Config config;
    // Mixes characters that a TOML string must escape (quote, backslash, newline, control codes
    // 0x01 and 0x7f) with multi-byte UTF-8 that must come back unchanged.
    config.theme = "quote \" backslash \\ tab\t newline\n ctrl \x01 del \x7f é ✓";
    config.broker = {BrokerType::DxTrade, "https://x.test/", {}, -1, "user", "secret"};
    config.account.id = "a'b\"c";
    config.tui.debug_log = "C:\\logs\\d.log";
    config.risk = {0.5, 1e9, 0.1, 250, 3, 1234.56};
    config.tui.watchlist = {"MSFT", "BRK.B", "q\"uote"};
    config.tui.journal = false;
    // Numbers that are easily damaged by formatting: very small, very large, negative zero, and
    // 0.1 + 0.2, which is 0.30000000000000004 and would come back as a different double if it were
    // written as 0.3.
    config.hotkeys = {{"Shift+!", "limit_buy", 1e-7, -0.0},
                      {"Alt+2", "limit_sell", 1e20, 0.1 + 0.2},
                      {"F5", "close_position", 123456789.0, std::nullopt}};

    TempDir dir;
    const fs::path path = dir.path() / "config.toml";
    ASSERT_TRUE(save(config, path));
    const std::string text = read_file(path);
    // Neither the key names nor the password value may reach the disk.
    EXPECT_EQ(text.find("username"), std::string::npos);
    EXPECT_EQ(text.find("password"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);

    auto loaded = load_config(path);
    ASSERT_TRUE(loaded) << loaded.error().text;
    // Login fields are the one permitted difference, so they are cleared in the copy and
    // everything else must compare equal.
    Config expected = config;
    expected.broker.username.reset();
    expected.broker.password.reset();
    EXPECT_EQ(*loaded, expected);
    // -0.0 == 0.0 is true, so the comparison above can't notice a lost sign; signbit can.
    EXPECT_TRUE(std::signbit(*loaded->hotkeys[0].price_offset));

    // An empty list stays empty across a save: it must not come back as the six defaults.
    config.hotkeys.clear();
    ASSERT_TRUE(save(config, path));
    auto reloaded = load_config(path);
    ASSERT_TRUE(reloaded) << reloaded.error().text;
    EXPECT_TRUE(reloaded->hotkeys.empty());
}

TEST(ConfigWrite, SaveCreatesMissingDirectoriesAndKeepsLinkAndPermissions) {
    TempDir dir;
    Config config;
    config.broker.base_url = "u";

    // None of a, b and brevalto exists yet, so save has to create several levels.
    const fs::path nested = dir.path() / "a" / "b" / "brevalto" / "config.toml";
    ASSERT_TRUE(save(config, nested));
    EXPECT_EQ(load_config(nested), config);

    // A configuration kept elsewhere and linked into place stays linked, with its permissions.
    const fs::path real = dir.path() / "real.toml";
    const fs::path link = dir.path() / "link.toml";
    // "old" isn't valid TOML, so the load further down can succeed only if the file's content was
    // really replaced.
    write_file(real, "old");
    // Mode 0640 has a group bit that a file created for the owner alone would lack, so a
    // replacement that didn't copy the old mode would be caught.
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(real, link);
    ASSERT_TRUE(save(config, link));
    // A rename onto the link's own path would put a regular file in its place and leave real.toml
    // with the old text. The new content has to land in the link's target.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(load_config(real), config);
    EXPECT_EQ(fs::status(real).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(ConfigWrite, FailedSaveLeavesTheOldFileAndNoLeftovers) {
    TempDir dir;
    Config config;
    config.broker.base_url = "u";
    const std::string old_text = "[broker]\nbase_url = \"old\"\n";

    // The parent "directory" is a regular file.
    const fs::path blocker = dir.path() / "blocker";
    write_file(blocker, old_text);
    // The error names the parent that could not serve as a directory, not the config file below
    // it.
    auto under_file = save(config, blocker / "config.toml");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(
        under_file.error().text,
        fmt::format("Failed to create config directory {}: Not a directory", blocker.string()));

    // The target is a directory: the rename over it fails after the text was written.
    const fs::path folder = dir.path() / "config.toml";
    fs::create_directory(folder);
    // The file inside lets the test check that the failed save didn't disturb the directory's
    // content.
    write_file(folder / "inside", old_text);
    auto onto_dir = save(config, folder);
    ASSERT_FALSE(onto_dir);
    EXPECT_EQ(onto_dir.error().text,
              fmt::format("Failed to write {}: Is a directory", folder.string()));
    EXPECT_EQ(read_file(folder / "inside"), old_text);

    // Text that cannot be written as TOML fails before anything is touched.
    const fs::path existing = dir.path() / "existing.toml";
    write_file(existing, old_text);
    Config bad = config;
    // Serialization has to reject this before the file is opened, and its message names the key by
    // its dotted path rather than by the file.
    bad.broker.base_url = "caf\xe9";
    auto not_utf8 = save(bad, existing);
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().text,
              "Failed to serialize config: `broker.base_url` is not valid UTF-8 text");
    bad = config;
    // TOML integers are signed 64-bit with a maximum of 9223372036854775807, and this value is
    // about twice that, so it can't be written.
    bad.tui.refresh_ms = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(save(bad, existing));
    EXPECT_EQ(read_file(existing), old_text);

    // Covers all the failed saves at once: a temporary file left behind by one of them would
    // appear as an extra name. Here config.toml is the directory made above.
    EXPECT_EQ(dir_entries(dir.path()),
              (std::vector<std::string>{"blocker", "config.toml", "existing.toml"}));
}

// A disk that fills up in the middle of the write: the file-size limit makes the write fail
// part-way, which even root cannot get around. The old file must survive whole.
TEST(ConfigWrite, WriteFailingMidwayLeavesTheOldFile) {
    TempDir dir;
    const fs::path path = dir.path() / "config.toml";
    const std::string old_text = "[broker]\nbase_url = \"old\"\n";
    write_file(path, old_text);

    Config config;
    // With 4096 characters in one value, the text is certain to exceed the 1024-byte limit set
    // below.
    config.broker.base_url = std::string(4096, 'x');
    // The child works on its own copy of memory, so the result of its save has to come back
    // through a pipe.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The size limit and the ignored signal apply to a whole process. Setting them in a child
    // keeps them away from the other tests, and a lowered hard limit could not be raised again
    // without privileges.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // By default, passing the file-size limit kills the process with SIGXFSZ. With the signal
    // ignored, the write fails with EFBIG instead and save can report it.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // No test macros are used in the child; it only sends text for the parent to check. It
        // leaves through _exit, which runs no destructors, so its copy of dir isn't torn down and
        // it doesn't go on to run further tests.
        auto saved = save(config, path);
        const std::string message = saved ? "saved" : saved.error().text;
        (void)!::write(pipe_fds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its own write end first. While that stayed open, read would never see
    // the end of the data, and the loop below would wait forever after the child had gone.
    std::string message;
    char buffer[512];
    // A pipe may deliver the message in pieces, so they are appended until read returns 0 at the
    // end or -1 on an error.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);

    // A child that died before reporting would leave the message empty, so this check catches that
    // as well as a save that succeeded.
    EXPECT_EQ(message, fmt::format("Failed to write {}: File too large", path.string()));
    EXPECT_EQ(read_file(path), old_text);
    // The partly written temporary file must be gone too, not just kept apart from the real one.
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"config.toml"});
}

TEST(ConfigPath, DefaultPathFollowsTheEnvironment) {
    struct Case {
        const char* appdata;
        const char* xdg;
        const char* home;
        const char* expected;  // nullptr: no path can be formed
    };
    // APPDATA wins, then XDG_CONFIG_HOME, then .config under HOME. An empty value is passed over,
    // and so is a relative XDG path. The last row has a HOME that isn't valid UTF-8, which gives
    // an error instead of a path.
    const Case cases[] = {
        {"/win/AppData/Roaming", "/xdg", "/home/t", "/win/AppData/Roaming/brevalto/config.toml"},
        {nullptr, "/xdg", "/home/t", "/xdg/brevalto/config.toml"},
        {nullptr, "relative/xdg", "/home/t", "/home/t/.config/brevalto/config.toml"},
        {"", "", "/home/t", "/home/t/.config/brevalto/config.toml"},
        {nullptr, nullptr, "/home/t", "/home/t/.config/brevalto/config.toml"},
        {nullptr, nullptr, nullptr, nullptr},
        {nullptr, nullptr, "/home/\xff", nullptr},
    };
    for (const Case& c : cases) {
        // Each row sets all three variables, so values from the surrounding environment can't
        // decide the result. The guards live for one pass of the loop and are gone before the next
        // row sets its own.
        EnvGuard appdata("APPDATA", c.appdata);
        EnvGuard xdg("XDG_CONFIG_HOME", c.xdg);
        EnvGuard home("HOME", c.home);
        auto path = default_config_path();
        if (c.expected != nullptr) {
            ASSERT_TRUE(path) << path.error().text;
            EXPECT_EQ(*path, fs::path(c.expected));
        } else {
            ASSERT_FALSE(path);
            // Compares the whole error, kind as well as text. The message names APPDATA even in
            // the row where only HOME was given.
            EXPECT_EQ(path.error(), Error::config("Cannot determine APPDATA directory"));
        }
    }
}

}  // namespace
}  // namespace brevalto
