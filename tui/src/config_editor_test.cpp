// The configuration editor against the real Secret Service and real files: its keys and focus
// order, and saving credentials, configuration and debug log in that order.
//
// Saving writes the entries of the real service name, so ctest starts this program in a private
// keyring of its own (scripts/with-keyring.sh); run by hand, the tests that need a keyring are
// skipped unless a session bus is there.
#include "config_editor.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "brevalto/credentials.hpp"
#include "brevalto/testing/scratch.hpp"
#include "keys.hpp"
#include "run.hpp"
#include "scripted_broker.hpp"

namespace brevalto::tui {
namespace {

namespace fs = std::filesystem;
using term::KeyCode;
using term::KeyEvent;

KeyEvent ch(char32_t c) {
    return KeyEvent::character(c);
}
KeyEvent key(KeyCode code, term::Modifiers m = {}) {
    return KeyEvent::key(code, m);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What `secret-tool lookup` prints for an entry of the service, or "<none>".
std::string keyring_entry(const std::string& entry) {
    const std::string command =
        "secret-tool lookup service brevalto account " + entry + " 2>/dev/null";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "<popen failed>";
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    return ::pclose(pipe) == 0 ? out : "<none>";
}

bool have_keyring() {
    return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

// APPDATA points into a folder of the test's own, so the default path is the test's.
class ConfigEditor : public ::testing::Test {
  protected:
    ConfigEditor() : app(initial_config(), nullptr) {}

    brevalto::testing::TempDir scratch_{"brevalto-config-editor"};
    const fs::path& dir_ = scratch_.path();
    brevalto::testing::EnvGuard appdata_{"APPDATA", (dir_ / "appdata").c_str()};

    static Config initial_config() {
        Config config;
        config.broker.broker_type = BrokerType::Ibkr;
        config.broker.gateway_address = "127.0.0.1:4002";
        config.broker.client_id = -1;
        config.account.id = "ACC-1";
        config.tui.refresh_ms = 250;
        // Risk limits the editor has no fields for: a save keeps them.
        config.risk.max_order_quantity = 123;
        config.risk.duplicate_window_ms = 400;
        config.hotkeys = {{"Shift+!", "limit_buy", 3, 0.01}};
        return config;
    }

    fs::path config_file() const { return dir_ / "appdata" / "brevalto" / "config.toml"; }

    void press(const KeyEvent& k) { handle_event(app, term::Event(k)); }
    void type(std::u32string_view text) {
        for (char32_t c : text) press(ch(c));
    }
    void type_ascii(std::string_view text) {
        for (char c : text) press(ch(static_cast<unsigned char>(c)));
    }
    // Empties the focused text field.
    void clear_field() {
        for (int i = 0; i < 80; ++i) press(key(KeyCode::Backspace));
    }
    int focus_after(const KeyEvent& k) {
        press(k);
        return app.config_form.focused_field;
    }

    App app;
};

TEST_F(ConfigEditor, FocusCyclesShowOnlyTheChosenBrokersFields) {
    press(key(KeyCode::Esc));  // the normal mode opens the editor
    ASSERT_EQ(app.mode, Mode::ConfigEditor);
    ASSERT_EQ(app.config_form.broker, BrokerType::Ibkr);
    EXPECT_EQ(app.config_form.focused_field, 0);
    for (int expected : {4, 5, 6, 7, 8, 0}) EXPECT_EQ(focus_after(key(KeyCode::Tab)), expected);
    // Shift+Tab arrives as the back-tab key or as Tab with Shift.
    for (int expected : {8, 7, 6, 5, 4, 0}) {
        EXPECT_EQ(focus_after(key(KeyCode::BackTab, {true, false, false})), expected);
    }
    press(ch(' '));
    ASSERT_EQ(app.config_form.broker, BrokerType::DxTrade);
    for (int expected : {1, 2, 3, 6, 7, 8, 0}) EXPECT_EQ(focus_after(key(KeyCode::Tab)), expected);
    for (int expected : {8, 7, 6, 3, 2, 1, 0}) {
        EXPECT_EQ(focus_after(key(KeyCode::Tab, {true, false, false})), expected);
    }
    app.config_form.message = "URL is required";
    press(key(KeyCode::Tab));
    EXPECT_EQ(app.config_form.message, "");
}

TEST_F(ConfigEditor, KeysEditTheFocusedField) {
    open_config_editor(app);
    ConfigForm& f = app.config_form;
    EXPECT_EQ(f.client_id, "-1");  // a negative id shows its sign
    EXPECT_EQ(f.gateway, "127.0.0.1:4002");
    EXPECT_EQ(f.account, "ACC-1");

    // Toggles: Space, Left and Right flip; other characters and Backspace do nothing.
    press(key(KeyCode::Left));
    press(key(KeyCode::Right));
    press(ch('x'));
    press(key(KeyCode::Backspace));
    EXPECT_EQ(f.broker, BrokerType::Ibkr);
    press(key(KeyCode::Tab));  // gateway
    press(ch(' '));
    type(U"é");
    press(key(KeyCode::Left));
    EXPECT_EQ(f.gateway, "127.0.0.1:4002 é");
    press(key(KeyCode::Backspace));  // one character, both of its bytes
    press(key(KeyCode::Backspace));
    EXPECT_EQ(f.gateway, "127.0.0.1:4002");
    press(key(KeyCode::Tab));  // client id: digits only
    type(U"1 a-2");
    EXPECT_EQ(f.client_id, "-112");
    press(key(KeyCode::Backspace));
    EXPECT_EQ(f.client_id, "-11");
    press(key(KeyCode::Tab));
    press(key(KeyCode::Tab));  // allow live
    press(key(KeyCode::Right));
    EXPECT_TRUE(f.allow_live);
    press(ch(' '));
    press(ch('y'));
    EXPECT_FALSE(f.allow_live);
    press(key(KeyCode::Up));
    press(key(KeyCode::Delete));
    EXPECT_EQ(f.focused_field, 7);

    // Esc discards the edits: the next opening shows the configuration again.
    press(key(KeyCode::Esc));
    EXPECT_EQ(app.mode, Mode::Normal);
    EXPECT_EQ(app.config, initial_config());
    open_config_editor(app);
    EXPECT_EQ(app.config_form.client_id, "-1");
    EXPECT_EQ(app.config_form.gateway, "127.0.0.1:4002");
    EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(ConfigEditor, IbkrNeedsAGatewayAndLeavesTheCredentialsAlone) {
    if (!have_keyring()) GTEST_SKIP() << "needs a Secret Service: run inside with-keyring.sh";
    ASSERT_TRUE(save_credentials("stored-user", "stored-pass"));
    open_config_editor(app);
    EXPECT_EQ(app.config_form.username, "stored-user");
    EXPECT_EQ(app.config_form.password, "stored-pass");
    app.config_form.username = "typed while on dxTrade";

    press(key(KeyCode::Tab));
    clear_field();
    type(U"   ");
    press(key(KeyCode::Enter));
    EXPECT_EQ(app.config_form.message, "Gateway address is required");
    EXPECT_EQ(app.mode, Mode::ConfigEditor);
    EXPECT_EQ(app.config, initial_config());
    EXPECT_FALSE(fs::exists(config_file()));

    type(U"10.0.0.5:4001 ");
    press(key(KeyCode::Tab));
    clear_field();
    type(U"99999999999");  // beyond 32 bits
    press(key(KeyCode::Tab));
    clear_field();  // no account
    press(key(KeyCode::Tab));
    press(key(KeyCode::Tab));
    clear_field();  // no debug log
    press(key(KeyCode::Enter));
    EXPECT_EQ(app.mode, Mode::Normal);
    EXPECT_EQ(app.status, "Config saved");

    Config expected = initial_config();
    expected.broker.gateway_address = "10.0.0.5:4001";
    expected.broker.client_id.reset();
    expected.broker.base_url = "";
    expected.account.id.reset();
    EXPECT_EQ(app.config, expected);
    auto loaded = load_config(config_file());
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(*loaded, expected);
    EXPECT_EQ(read_file(config_file()).find("client_id"), std::string::npos);

    EXPECT_EQ(keyring_entry("username"), "stored-user");
    EXPECT_EQ(keyring_entry("password"), "stored-pass");

    // Client id texts: a sign, then digits, within 32 bits.
    const std::pair<std::string, std::optional<std::int32_t>> ids[] = {
        {"+42", 42},        {"-2147483648", INT32_MIN}, {"2147483648", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt},        {"+-1", std::nullopt},
        {" 7 ", 7},         {"1 2", std::nullopt},
    };
    for (const auto& [text, id] : ids) {
        open_config_editor(app);
        app.config_form.client_id = text;
        press(key(KeyCode::Enter));
        EXPECT_EQ(app.config.broker.client_id, id) << text;
    }
}

TEST_F(ConfigEditor, DxTradeStoresTheCredentialsAndAFileWithoutThem) {
    if (!have_keyring()) GTEST_SKIP() << "needs a Secret Service: run inside with-keyring.sh";
    const fs::path debug_log = dir_ / "logs" / "debug.log";
    open_config_editor(app);
    press(ch(' '));  // dxTrade
    press(key(KeyCode::Tab));
    press(key(KeyCode::Enter));
    EXPECT_EQ(app.config_form.message, "URL is required");
    EXPECT_EQ(app.config, initial_config());

    type(U" https://paper.example.test ");
    press(key(KeyCode::Tab));
    clear_field();
    type(U"trader ");  // user name and password are kept exactly as typed
    press(key(KeyCode::Tab));
    clear_field();
    type(U" pä ss ");
    EXPECT_EQ(app.config_form.password, " pä ss ");
    press(key(KeyCode::Tab));
    clear_field();
    type(U" ACC-9 ");
    press(key(KeyCode::Tab));
    press(ch(' '));  // allow live
    press(key(KeyCode::Tab));
    type_ascii(debug_log.string());
    press(key(KeyCode::Enter));
    EXPECT_EQ(app.mode, Mode::Normal);
    EXPECT_EQ(app.status, "Config saved");

    EXPECT_EQ(keyring_entry("username"), "trader ");
    EXPECT_EQ(keyring_entry("password"), " pä ss ");
    Config expected = initial_config();
    expected.broker = BrokerConfig{};
    expected.broker.base_url = "https://paper.example.test";
    expected.account = AccountConfig{"ACC-9", true};
    expected.tui.debug_log = debug_log.string();
    EXPECT_EQ(app.config, expected);
    const std::string text = read_file(config_file());
    for (const char* secret : {"username", "password", "trader", "pä ss"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }
    auto loaded = load_config(config_file());
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(*loaded, expected);
    EXPECT_TRUE(fs::exists(debug_log));  // opened at once

    // Reopening reads the store again; saving while connected leaves the connection alone.
    auto broker = std::make_shared<testing::ScriptedBroker>();
    app.broker = broker;
    press(key(KeyCode::Esc));
    EXPECT_EQ(app.config_form.username, "trader ");
    EXPECT_EQ(app.config_form.password, " pä ss ");
    EXPECT_EQ(app.config_form.debug_log, debug_log.string());
    app.config_form.debug_log = "  ";
    press(key(KeyCode::Enter));
    EXPECT_EQ(app.status, "Config saved — reconnect to apply");
    EXPECT_EQ(broker->calls(), std::vector<std::string>{});
    EXPECT_EQ(load_config(config_file())->tui.debug_log, std::nullopt);
}

// Nothing stored yet is the first run, not an error: empty fields, the key hint, and saving
// stores what was typed.
TEST_F(ConfigEditor, AFirstRunWithNothingStoredIsNoError) {
    if (!have_keyring()) GTEST_SKIP() << "needs a Secret Service: run inside with-keyring.sh";
    for (const char* entry : {"username", "password"}) {
        const std::string command =
            fmt::format("secret-tool clear service brevalto account {} 2>/dev/null", entry);
        ASSERT_NE(std::system(command.c_str()), -1);
        ASSERT_EQ(keyring_entry(entry), "<none>");
    }
    press(key(KeyCode::Esc));
    ASSERT_EQ(app.mode, Mode::ConfigEditor);
    EXPECT_EQ(app.config_form.message, "");
    EXPECT_EQ(app.config_form.username, "");
    EXPECT_EQ(app.config_form.password, "");

    press(ch(' '));  // dxTrade
    press(key(KeyCode::Tab));
    type(U"https://paper.example.test");
    press(key(KeyCode::Tab));
    type(U"first");
    press(key(KeyCode::Tab));
    type(U"secret");
    press(key(KeyCode::Enter));
    EXPECT_EQ(app.status, "Config saved");
    EXPECT_EQ(keyring_entry("username"), "first");
    EXPECT_EQ(keyring_entry("password"), "secret");
}

TEST_F(ConfigEditor, AFileThatCannotBeWrittenKeepsThePopupOpen) {
    if (!have_keyring()) GTEST_SKIP() << "needs a Secret Service: run inside with-keyring.sh";
    std::ofstream(dir_ / "appdata") << "a file where the folder should be";
    open_config_editor(app);
    app.config_form.broker = BrokerType::DxTrade;
    app.config_form.url = "https://paper.example.test";
    app.config_form.username = "after-failure";
    app.config_form.password = "pw";
    press(key(KeyCode::Enter));
    EXPECT_EQ(app.mode, Mode::ConfigEditor);
    EXPECT_TRUE(app.config_form.message.starts_with(
        "Save error: config error: Failed to create config directory "))
        << app.config_form.message;
    // What came before the file stays done: memory and credential store.
    EXPECT_EQ(app.config.broker.base_url, "https://paper.example.test");
    EXPECT_EQ(keyring_entry("username"), "after-failure");
    // Reopening shows the configuration held in memory, not the file.
    press(key(KeyCode::Esc));
    open_config_editor(app);
    EXPECT_EQ(app.config_form.url, "https://paper.example.test");
    EXPECT_EQ(app.config_form.broker, BrokerType::DxTrade);
}

// ctest runs this one in a keyring it has locked first (BREVALTO_TEST_LOCKED_KEYRING=1).
TEST_F(ConfigEditor, LockedKeyringRefusesTheSave) {
    if (!have_keyring() || std::getenv("BREVALTO_TEST_LOCKED_KEYRING") == nullptr) {
        GTEST_SKIP() << "needs a locked keyring";
    }
    open_config_editor(app);
    // Not readable: empty fields, and the popup says why.
    EXPECT_EQ(app.config_form.username, "");
    EXPECT_EQ(app.config_form.message,
              "Stored login not read: config error: Failed to load credentials: The keyring is "
              "locked — Check that your OS keyring service is running.");
    app.config_form.broker = BrokerType::DxTrade;
    app.config_form.url = "https://paper.example.test";
    // Typing a login that cannot be stored refuses the save, and nothing is changed.
    app.config_form.focused_field = 2;
    type(U"new-user");
    press(key(KeyCode::Enter));
    EXPECT_EQ(app.config_form.message,
              "Keyring error: config error: Failed to save username to keyring: Cannot create an "
              "item in a locked collection");
    EXPECT_EQ(app.mode, Mode::ConfigEditor);
    EXPECT_EQ(app.config, initial_config());
    EXPECT_FALSE(fs::exists(config_file()));

    // Without touching the login, the rest is saved and the stored login is left alone: the
    // empty fields never overwrite it.
    open_config_editor(app);
    app.config_form.broker = BrokerType::DxTrade;
    app.config_form.url = "https://paper.example.test";
    press(key(KeyCode::Enter));
    EXPECT_EQ(app.mode, Mode::Normal);
    EXPECT_EQ(app.status, "Config saved");
    EXPECT_EQ(load_config(config_file())->broker.base_url, "https://paper.example.test");
}

TEST_F(ConfigEditor, SavesToTheFileTheProgramLoaded) {
    if (!have_keyring()) GTEST_SKIP() << "needs a Secret Service: run inside with-keyring.sh";
    const fs::path in_use = dir_ / "elsewhere" / "my.toml";
    app.config_path = in_use;
    open_config_editor(app);
    app.config_form.account = "ACC-2";
    press(key(KeyCode::Enter));
    ASSERT_EQ(app.status, "Config saved");
    EXPECT_EQ(load_config(in_use)->account.id, "ACC-2");
    EXPECT_FALSE(fs::exists(config_file())) << "the default path was written";
}

}  // namespace
}  // namespace brevalto::tui
