// The configuration file: its records, where it lives, reading it and writing it back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevalto/error.hpp"

namespace brevalto {

enum class BrokerType { DxTrade, Ibkr };

// The text used for the broker in the file: "dxtrade" or "ibkr".
std::string_view broker_type_name(BrokerType type);

struct BrokerConfig {
    BrokerType broker_type = BrokerType::DxTrade;
    std::string base_url;
    std::optional<std::string> gateway_address;
    std::optional<std::int32_t> client_id;
    // Only read, for the one-time move into the credential store; never written back.
    std::optional<std::string> username;
    std::optional<std::string> password;

    friend bool operator==(const BrokerConfig&, const BrokerConfig&) = default;
};

struct AccountConfig {
    std::optional<std::string> id;
    bool allow_live = false;

    friend bool operator==(const AccountConfig&, const AccountConfig&) = default;
};

struct TuiConfig {
    std::uint64_t refresh_ms = 100;
    std::optional<std::string> debug_log;
    // Symbols whose quotes are watched, in the order the trader added them.
    std::vector<std::string> watchlist;
    // Whether sessions are journaled for replay; on unless set to false (kept as written).
    std::optional<bool> journal;

    friend bool operator==(const TuiConfig&, const TuiConfig&) = default;
};

// Pre-trade checks every order passes before it is sent; 0 turns a check off.
struct RiskConfig {
    double max_order_quantity = 10000;
    double max_order_notional = 250000;
    double price_collar_percent = 5;
    double duplicate_window_ms = 0;
    double max_position = 0;
    double max_daily_loss = 0;

    friend bool operator==(const RiskConfig&, const RiskConfig&) = default;
};

struct HotkeyBinding {
    std::string key;
    std::string action;
    std::optional<double> quantity;
    std::optional<double> price_offset;

    friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

// The bindings used when the file has no `hotkeys` entry at all.
std::vector<HotkeyBinding> default_hotkeys();

struct Config {
    BrokerConfig broker;
    AccountConfig account;
    TuiConfig tui;
    RiskConfig risk;
    std::vector<HotkeyBinding> hotkeys = default_hotkeys();
    std::optional<std::string> theme;

    friend bool operator==(const Config&, const Config&) = default;
};

// The home folder of the order log and of "~/" paths: $HOME, or "." when it is unset or not
// valid UTF-8.
std::string home_folder();

// APPDATA/brevalto/config.toml. Where APPDATA is not set (everywhere but Windows), the XDG
// configuration directory is used instead: $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::filesystem::path> default_config_path();

// Reads a configuration from TOML text. The error text names the offending key and line.
Result<Config> parse_config(std::string_view text);

// The configuration as TOML text, keys and tables in the file's fixed order; `username` and
// `password` are left out. Fails only on text that is not UTF-8.
Result<std::string> config_to_toml(const Config& config);

// Reads the file at `path`; the error texts are the ones start-up prints after "Config error: ".
Result<Config> load_config(const std::filesystem::path& path);

// Writes the configuration to `path`, creating missing directories. The new text goes to a
// temporary file in the same directory that is flushed to disk and then renamed over the old
// file, so a failure at any point leaves the previous file as it was.
Result<void> save(const Config& config, const std::filesystem::path& path);

}  // namespace brevalto
