// Reading config.toml with toml++, writing it back as text in the file's fixed order, and the
// crash-safe replacement of the file on disk.
#include "brevalto/config.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "brevalto/diag.hpp"

namespace brevalto {

namespace fs = std::filesystem;

// These names go into the file through config_to_toml and must stay the ones read_broker_type
// accepts, or a saved file would not load again. The switch has no default, so a compiler that
// warns about unhandled enumerators points here when one is added.
std::string_view broker_type_name(BrokerType type) {
    switch (type) {
        case BrokerType::DxTrade:
            return "dxtrade";
        case BrokerType::Ibkr:
            return "ibkr";
    }
    return "dxtrade";
}

// A nullopt stands for a number the binding does not set; config_to_toml then writes no line for
// it.
std::vector<HotkeyBinding> default_hotkeys() {
    return {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
    };
}

namespace {

// Takes the errno value as an argument because later calls may overwrite errno: callers save it
// first if they still have to clean up, as load_config does around close.
std::string system_text(int error) {
    return std::system_category().message(error);
}

// An environment value that can serve as a directory: present, non-empty and valid UTF-8.
std::optional<std::string> env_dir(const char* name) {
    // getenv returns a pointer into the environment, which a later change to it may invalidate, so
    // the value is checked and then copied into a string.
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || !diag::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// ---- reading --------------------------------------------------------------------------------

std::string location(const toml::source_region& source) {
    if (source.begin.line == 0) return {};
    return fmt::format(" at line {}, column {}", source.begin.line, source.begin.column);
}

// How a found value is named in an error, in the manner "string \"abc\"" or "integer `5`".
std::string describe(const toml::node& node) {
    // Scalars show their value so that users can find them in the file; tables, arrays and dates
    // are named by kind alone.
    switch (node.type()) {
        case toml::node_type::string:
            return fmt::format("string {:?}", node.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", node.as_floating_point()->get());
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::date:
            return "a date";
        case toml::node_type::time:
            return "a time";
        case toml::node_type::date_time:
            return "a date-time";
        case toml::node_type::none:
            break;
    }
    return "a value";
}

Error key_error(std::string_view what, std::string_view key, const toml::node& node) {
    return Error::config(fmt::format("{} for key `{}`{}", what, key, location(node.source())));
}

Error invalid_type(const toml::node& node, std::string_view key, std::string_view expected) {
    return key_error(fmt::format("invalid type: {}, expected {}", describe(node), expected), key,
                     node);
}

// An absent key has no position of its own, so the location is that of the table it should be in.
Error missing_field(std::string_view field, std::string_view table, const toml::node& node) {
    return Error::config(
        fmt::format("missing field `{}` in `{}`{}", field, table, location(node.source())));
}

Result<std::string> read_string(const toml::node& node, std::string_view key) {
    if (const auto* s = node.as_string()) return s->get();
    return fail(invalid_type(node, key, "a string"));
}

// Each element is read under its own indexed key, so a number in second place is reported for
// `tui.watchlist[1]`. The first bad element fails the whole list; an empty array gives an empty
// list.
Result<std::vector<std::string>> read_string_list(const toml::node& node, std::string_view key) {
    const auto* array = node.as_array();
    if (array == nullptr) return fail(invalid_type(node, key, "an array of strings"));
    std::vector<std::string> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        auto text = read_string(*array->get(i), fmt::format("{}[{}]", key, i));
        if (!text) return fail(std::move(text.error()));
        out.push_back(std::move(*text));
    }
    return out;
}

Result<bool> read_bool(const toml::node& node, std::string_view key) {
    if (const auto* b = node.as_boolean()) return b->get();
    return fail(invalid_type(node, key, "a boolean"));
}

// Integers are accepted where a number with a fraction is expected.
Result<double> read_float(const toml::node& node, std::string_view key) {
    if (const auto* f = node.as_floating_point()) return f->get();
    // Lets users write `quantity = 1` as well as `1.0`. Integers beyond 2^53 may be rounded by the
    // conversion.
    if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
    return fail(invalid_type(node, key, "a number"));
}

// TOML integers arrive as 64-bit values, so the range is checked before narrowing: 2147483647 is
// accepted, 2147483648 is an error instead of wrapping to a negative number.
Result<std::int32_t> read_i32(const toml::node& node, std::string_view key) {
    const auto* i = node.as_integer();
    if (i == nullptr) return fail(invalid_type(node, key, "a signed 32-bit integer"));
    const std::int64_t value = i->get();
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return fail(key_error(
            fmt::format("invalid value: integer `{}`, expected a signed 32-bit integer", value),
            key, node));
    }
    return static_cast<std::int32_t>(value);
}

// The source value is a signed 64-bit integer, so only the sign needs checking and the largest
// readable value is 9223372036854775807. config_to_toml refuses anything above that for the same
// reason.
Result<std::uint64_t> read_u64(const toml::node& node, std::string_view key) {
    const auto* i = node.as_integer();
    if (i == nullptr) return fail(invalid_type(node, key, "an unsigned 64-bit integer"));
    const std::int64_t value = i->get();
    if (value < 0) {
        return fail(key_error(
            fmt::format("invalid value: integer `{}`, expected an unsigned 64-bit integer", value),
            key, node));
    }
    return static_cast<std::uint64_t>(value);
}

// The match is exact and case-sensitive: "ibkr" is accepted, "IBKR" is an unknown variant.
Result<BrokerType> read_broker_type(const toml::node& node, std::string_view key) {
    auto text = read_string(node, key);
    if (!text) return fail(std::move(text.error()));
    if (*text == "dxtrade") return BrokerType::DxTrade;
    if (*text == "ibkr") return BrokerType::Ibkr;
    return fail(key_error(fmt::format("unknown variant `{}`, expected `dxtrade` or `ibkr`", *text),
                          key, node));
}

// Reads an optional key of `table` into `out` with `read`; absent keys leave `out` alone.
template <class T, class Read>
Result<void> read_optional(const toml::table& table, std::string_view prefix, std::string_view name,
                           T& out, Read read) {
    // `prefix` carries its own trailing dot and serves only error texts; the lookup uses the bare
    // `name`. Thus "broker." and "client_id" are reported as `broker.client_id`, while top-level
    // keys pass an empty prefix.
    const toml::node* node = table.get(name);
    if (node == nullptr) return {};
    auto value = read(*node, fmt::format("{}{}", prefix, name));
    if (!value) return fail(std::move(value.error()));
    // Assigned only after a successful read, so a failed one never leaves `out` half changed.
    out = std::move(*value);
    return {};
}

// Checks presence first, then leaves the reading to read_optional, which would accept an absent
// key silently. `table_name` comes without the trailing dot, unlike the prefix read_optional
// takes.
template <class T, class Read>
Result<void> read_required(const toml::table& table, std::string_view table_name,
                           std::string_view name, T& out, Read read) {
    if (table.get(name) == nullptr) return fail(missing_field(name, table_name, table));
    return read_optional(table, fmt::format("{}.", table_name), name, out, read);
}

// Returns the error of `expr` from the enclosing function, which must itself return a Result. The
// do/while makes the macro a single statement, so it also works under an if without braces. It is
// undefined again at the end of the file.
#define BREVALTO_TRY(expr)                                     \
    do {                                                       \
        if (auto brevalto_result = (expr); !brevalto_result) { \
            return fail(std::move(brevalto_result.error()));   \
        }                                                      \
    } while (false)

// Starts from a default BrokerConfig and overwrites what the table contains, so absent optional
// keys keep the defaults of the struct. `base_url` is the one required key. The other section
// readers follow the same pattern, and the first error ends the reading.
Result<BrokerConfig> read_broker(const toml::table& t) {
    BrokerConfig b;
    BREVALTO_TRY(read_optional(t, "broker.", "broker_type", b.broker_type, read_broker_type));
    BREVALTO_TRY(read_required(t, "broker", "base_url", b.base_url, read_string));
    BREVALTO_TRY(read_optional(t, "broker.", "gateway_address", b.gateway_address, read_string));
    BREVALTO_TRY(read_optional(t, "broker.", "client_id", b.client_id, read_i32));
    BREVALTO_TRY(read_optional(t, "broker.", "username", b.username, read_string));
    BREVALTO_TRY(read_optional(t, "broker.", "password", b.password, read_string));
    return b;
}

Result<AccountConfig> read_account(const toml::table& t) {
    AccountConfig a;
    BREVALTO_TRY(read_optional(t, "account.", "id", a.id, read_string));
    BREVALTO_TRY(read_optional(t, "account.", "allow_live", a.allow_live, read_bool));
    return a;
}

Result<TuiConfig> read_tui(const toml::table& t) {
    TuiConfig tui;
    BREVALTO_TRY(read_optional(t, "tui.", "refresh_ms", tui.refresh_ms, read_u64));
    BREVALTO_TRY(read_optional(t, "tui.", "debug_log", tui.debug_log, read_string));
    BREVALTO_TRY(read_optional(t, "tui.", "watchlist", tui.watchlist, read_string_list));
    BREVALTO_TRY(read_optional(t, "tui.", "journal", tui.journal, read_bool));
    return tui;
}

// A risk limit: a finite number, 0 or more.
Result<double> read_limit(const toml::node& node, std::string_view key) {
    auto value = read_float(node, key);
    if (!value) return value;
    // TOML has literals for inf and nan, so both can get here. The isfinite test is needed for nan
    // in particular, since `nan < 0` is false and would let it through. Zero is accepted.
    if (!std::isfinite(*value) || *value < 0) {
        return fail(key_error(
            fmt::format("invalid value: {}, expected a finite number, 0 or more", describe(node)),
            key, node));
    }
    return value;
}

// All six limits go through read_limit, so a negative or non-finite one fails the load instead of
// reaching the risk checks.
Result<RiskConfig> read_risk(const toml::table& t) {
    RiskConfig r;
    BREVALTO_TRY(read_optional(t, "risk.", "max_order_quantity", r.max_order_quantity, read_limit));
    BREVALTO_TRY(read_optional(t, "risk.", "max_order_notional", r.max_order_notional, read_limit));
    BREVALTO_TRY(
        read_optional(t, "risk.", "price_collar_percent", r.price_collar_percent, read_limit));
    BREVALTO_TRY(
        read_optional(t, "risk.", "duplicate_window_ms", r.duplicate_window_ms, read_limit));
    BREVALTO_TRY(read_optional(t, "risk.", "max_position", r.max_position, read_limit));
    BREVALTO_TRY(read_optional(t, "risk.", "max_daily_loss", r.max_daily_loss, read_limit));
    return r;
}

// `name` is the indexed name, such as "hotkeys[0]", so an error points to one binding:
// "hotkeys[0].key". The text of `key` and `action` is taken as it is; whether an action exists is
// not checked here.
Result<HotkeyBinding> read_hotkey(const toml::table& t, std::string_view name) {
    HotkeyBinding h;
    const std::string prefix = fmt::format("{}.", name);
    BREVALTO_TRY(read_required(t, name, "key", h.key, read_string));
    BREVALTO_TRY(read_required(t, name, "action", h.action, read_string));
    BREVALTO_TRY(read_optional(t, prefix, "quantity", h.quantity, read_float));
    BREVALTO_TRY(read_optional(t, prefix, "price_offset", h.price_offset, read_float));
    return h;
}

// Both `[[hotkeys]]` tables and an inline `hotkeys = []` arrive as an array. A single `[hotkeys]`
// table does not and is refused. One bad binding fails the whole list, and the order of the file
// is kept.
Result<std::vector<HotkeyBinding>> read_hotkeys(const toml::node& node) {
    const auto* array = node.as_array();
    if (array == nullptr) return fail(invalid_type(node, "hotkeys", "an array of tables"));
    std::vector<HotkeyBinding> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        const toml::node& element = *array->get(i);
        const std::string name = fmt::format("hotkeys[{}]", i);
        const auto* table = element.as_table();
        if (table == nullptr) return fail(invalid_type(element, name, "a table"));
        auto binding = read_hotkey(*table, name);
        if (!binding) return fail(std::move(binding.error()));
        out.push_back(std::move(*binding));
    }
    return out;
}

// Reads a table-valued entry of the root with `read`.
template <class T, class Read>
Result<void> read_section(const toml::table& root, std::string_view name, T& out, Read read) {
    // An absent section is no error and leaves `out` with its defaults, which is why parse_config
    // tests for `broker` itself. A value of another kind, such as `tui = 5`, is an invalid type.
    const toml::node* node = root.get(name);
    if (node == nullptr) return {};
    const auto* table = node->as_table();
    if (table == nullptr) return fail(invalid_type(*node, name, "a table"));
    auto value = read(*table);
    if (!value) return fail(std::move(value.error()));
    out = std::move(*value);
    return {};
}

// toml++ reports a repeated key as "cannot redefine existing <kind> '<key>'"; users read it as
// a duplicate field.
std::string syntax_message(const toml::parse_error& e) {
    const std::string_view description = e.description();
    if (const auto at = description.find("cannot redefine existing "); at != description.npos) {
        // The key lies between the first quote after the phrase and the last quote of the text, so
        // a key that contains an apostrophe stays whole. With "cannot redefine existing string
        // 'theme'" the result begins "duplicate field `theme`".
        const auto open = description.find('\'', at);
        const auto close = description.rfind('\'');
        // Without two separate quotes there is no key to cut out, and the parser's own description
        // is used below.
        if (open != description.npos && close > open) {
            return fmt::format("duplicate field `{}`{}",
                               description.substr(open + 1, close - open - 1),
                               location(e.source()));
        }
    }
    return fmt::format("{}{}", description, location(e.source()));
}

// ---- writing --------------------------------------------------------------------------------

// A TOML basic string: quotes, backslashes and control characters escaped, the rest verbatim.
std::string toml_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// The shortest text that reads back as the same double, always in float form ("1.0", not "1").
std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    // fmt prints 1.0 as "1", which TOML would read as an integer, so ".0" is added. A point or an
    // exponent already marks a float (0.05, 1e+20), and the "n" in the search set keeps "inf" and
    // "nan" from getting a suffix.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

// Collects the lines of the file; remembers the first text that is not UTF-8.
class TomlWriter {
  public:
    // `raw_value` must already be TOML text, quoted and escaped where needed, and `name` must be a
    // valid bare key: neither is checked or escaped here.
    void key(std::string_view name, std::string_view raw_value) {
        out_ += fmt::format("{} = {}\n", name, raw_value);
    }
    // Bad text is skipped and its `key_path` remembered, so the callers need no error check after
    // each line. In return the collected text is valid only if bad_key() is still empty at the
    // end.
    void string(std::string_view name, std::string_view key_path, const std::string& value) {
        if (!diag::is_valid_utf8(value)) {
            if (!bad_key_) bad_key_ = std::string(key_path);
            return;
        }
        key(name, toml_string(value));
    }
    void optional_string(std::string_view name, std::string_view key_path,
                         const std::optional<std::string>& value) {
        if (value) string(name, key_path, *value);
    }
    // Puts a blank line between sections but none at the top of the file. All keys written
    // afterwards belong to this table until the next header.
    void header(std::string_view text) {
        if (!out_.empty()) out_ += '\n';
        out_ += text;
        out_ += '\n';
    }
    // For text that does not pass through string(), such as the elements of the watchlist. Only
    // the first bad path is kept.
    void mark_bad(std::string key_path) {
        if (!bad_key_) bad_key_ = std::move(key_path);
    }
    std::string& text() { return out_; }
    const std::optional<std::string>& bad_key() const { return bad_key_; }

  private:
    std::string out_;
    std::optional<std::string> bad_key_;
};

Error serialize_error(std::string_view detail) {
    return Error::config(fmt::format("Failed to serialize config: {}", detail));
}

// Writes all of `text` to `fd`, resuming after interrupted and partial writes; errno on failure.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            // A signal arrived before anything was written; the same bytes are tried again.
            if (errno == EINTR) continue;
            return errno;
        }
        // write may take fewer bytes than offered, so the loop goes on with the rest. If 8192 of
        // 10000 bytes were taken, the next call offers 1808.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Replaces `target` with `text`: a temporary file beside it is written, flushed to disk and
// renamed over the target. Returns 0 or the errno of the step that failed; on failure the
// temporary file is removed and the target is untouched.
int replace_file(const fs::path& target, std::string_view text) {
    // The temporary file must be in the target's own folder, because rename cannot move a file
    // across file systems. A bare file name has no parent path, so the current folder is used.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // For config.toml the template is ".config.toml.XXXXXX". mkostemp replaces the six X
    // characters in place, so this must be a writable string, and afterwards it holds the real
    // name for rename and unlink.
    std::string temp = (dir / fmt::format(".{}.XXXXXX", target.filename().string())).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;

    // Holds the first failure. Each later step runs only while it is 0, except close, which must
    // run in every case to release the descriptor.
    int error = 0;
    struct stat old {};
    // The new file keeps the permissions of the one it replaces (mkostemp creates it 0600).
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        // The mask drops the file type bits and keeps the permissions: 0100644 becomes 0644. It
        // happens before writing, so the text is never in the new file under other permissions
        // than the final ones.
        if (::fchmod(fd, old.st_mode & 07777) != 0) error = errno;
    }
    if (error == 0) error = write_all(fd, text);
    // The data must be on disk before the rename. Otherwise a crash could leave the target's name
    // on a file whose contents were never stored.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    // Make the rename itself durable; the new text is already safe, so a failure here is moot.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return 0;
}

}  // namespace

std::string home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !diag::is_valid_utf8(home)) return ".";
    return home;
}

// Only works out the path; nothing is created or checked on disk. APPDATA wins wherever it is set,
// then an absolute XDG_CONFIG_HOME, then HOME. With just HOME=/home/user the result is
// /home/user/.config/brevalto/config.toml.
Result<std::filesystem::path> default_config_path() {
    fs::path base;
    if (auto appdata = env_dir("APPDATA")) {
        base = *appdata;
    } else {
#ifdef _WIN32
        return fail(Error::config("Cannot determine APPDATA directory"));
#else
        // Relative XDG paths are to be ignored, as the XDG base directory rules say.
        auto xdg = env_dir("XDG_CONFIG_HOME");
        // A relative value falls through to HOME as if the variable were unset.
        if (xdg && fs::path(*xdg).is_absolute()) {
            base = *xdg;
        } else if (auto home = env_dir("HOME")) {
            base = fs::path(*home) / ".config";
        } else {
            return fail(Error::config("Cannot determine APPDATA directory"));
        }
#endif
    }
    return base / "brevalto" / "config.toml";
}

// Parses the whole text first, then picks out the known sections one by one. Keys that no reader
// asks for are ignored, absent ones keep the defaults of Config, and the first error ends the
// reading.
Result<Config> parse_config(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // parse_error must be caught before std::exception, its base, or the position and the
        // rewording by syntax_message would be lost.
        return fail(Error::config(syntax_message(e)));
    } catch (const std::exception& e) {
        return fail(Error::config(e.what()));
    }

    Config config;
    const toml::node* broker = root.get("broker");
    // read_section treats an absent table as fine, so the one mandatory section is checked here.
    if (broker == nullptr) return fail(Error::config("missing field `broker`"));
    BREVALTO_TRY(read_section(root, "broker", config.broker, read_broker));
    BREVALTO_TRY(read_section(root, "account", config.account, read_account));
    BREVALTO_TRY(read_section(root, "tui", config.tui, read_tui));
    BREVALTO_TRY(read_section(root, "risk", config.risk, read_risk));
    // Replaces the list as a whole: bindings from the file are not merged with those Config starts
    // with, and `hotkeys = []` gives no bindings at all.
    if (const toml::node* hotkeys = root.get("hotkeys")) {
        auto bindings = read_hotkeys(*hotkeys);
        if (!bindings) return fail(std::move(bindings.error()));
        config.hotkeys = std::move(*bindings);
    }
    BREVALTO_TRY(read_optional(root, "", "theme", config.theme, read_string));
    return config;
}

Result<std::string> config_to_toml(const Config& config) {
    // TOML integers are signed 64-bit; a larger value could not be read back.
    if (config.tui.refresh_ms >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(serialize_error("`tui.refresh_ms` is out of range for a TOML integer"));
    }

    TomlWriter w;
    // Top-level keys must precede the first table header, or they would belong to that table.
    if (config.hotkeys.empty()) w.key("hotkeys", "[]");
    w.optional_string("theme", "theme", config.theme);

    const BrokerConfig& broker = config.broker;
    w.header("[broker]");
    w.key("broker_type", toml_string(broker_type_name(broker.broker_type)));
    w.string("base_url", "broker.base_url", broker.base_url);
    w.optional_string("gateway_address", "broker.gateway_address", broker.gateway_address);
    // Unset optional values get no line, since TOML has no null; reading the file leaves them
    // unset in the same way.
    if (broker.client_id) w.key("client_id", fmt::format("{}", *broker.client_id));

    w.header("[account]");
    w.optional_string("id", "account.id", config.account.id);
    w.key("allow_live", config.account.allow_live ? "true" : "false");

    w.header("[tui]");
    w.key("refresh_ms", fmt::format("{}", config.tui.refresh_ms));
    w.optional_string("debug_log", "tui.debug_log", config.tui.debug_log);
    if (!config.tui.watchlist.empty()) {
        std::string list = "[";
        for (std::size_t i = 0; i < config.tui.watchlist.size(); ++i) {
            const std::string& symbol = config.tui.watchlist[i];
            // The symbol is still added to the list, but that text is never returned: the bad_key
            // check at the end turns it into an error.
            if (!diag::is_valid_utf8(symbol)) w.mark_bad(fmt::format("tui.watchlist[{}]", i));
            list += fmt::format("{}{}", i == 0 ? "" : ", ", toml_string(symbol));
        }
        w.key("watchlist", list + "]");
    }

    if (config.tui.journal) w.key("journal", *config.tui.journal ? "true" : "false");

    const RiskConfig& risk = config.risk;
    const std::pair<const char*, double> limits[] = {
        {"max_order_quantity", risk.max_order_quantity},
        {"max_order_notional", risk.max_order_notional},
        {"price_collar_percent", risk.price_collar_percent},
        {"duplicate_window_ms", risk.duplicate_window_ms},
        {"max_position", risk.max_position},
        {"max_daily_loss", risk.max_daily_loss},
    };
    w.header("[risk]");
    for (const auto& [name, value] : limits) {
        // What could not be read back is not written: the check keeps its default.
        if (std::isfinite(value) && value >= 0) w.key(name, fmt::format("{}", value));
    }

    // The `[[hotkeys]]` tables repeat in list order, which read_hotkeys restores. An empty list
    // adds nothing here, having been written at the top.
    for (std::size_t i = 0; i < config.hotkeys.size(); ++i) {
        const HotkeyBinding& h = config.hotkeys[i];
        w.header("[[hotkeys]]");
        w.string("key", fmt::format("hotkeys[{}].key", i), h.key);
        w.string("action", fmt::format("hotkeys[{}].action", i), h.action);
        if (h.quantity) w.key("quantity", float_text(*h.quantity));
        if (h.price_offset) w.key("price_offset", float_text(*h.price_offset));
    }

    // Has to come after the last write, since each string above may have recorded a bad key. No
    // partial text is returned.
    if (w.bad_key()) {
        return fail(serialize_error(fmt::format("`{}` is not valid UTF-8 text", *w.bad_key())));
    }
    // text() returns a reference to a member, so without the move the whole string would be
    // copied.
    return std::move(w.text());
}

Result<Config> load_config(const std::filesystem::path& path) {
    const std::string shown = path.string();
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // Any failure to query the path counts as not found, including a folder that may not be
    // searched. status follows symlinks, so a dangling link ends here as well.
    if (ec || !fs::exists(status)) {
        return fail(Error::config(fmt::format(
            "Config file not found: {}. Copy config.example.toml to {}", shown, shown)));
    }

    auto read_failure = [&](std::string_view why) {
        return fail(Error::config(fmt::format("Failed to read {}: {}", shown, why)));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return read_failure(system_text(errno));
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may change errno.
            const int error = errno;
            ::close(fd);
            return read_failure(system_text(error));
        }
        if (n == 0) break;
        // Appended by length, as the buffer has no terminator and a zero byte in the file must not
        // cut the text short.
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!diag::is_valid_utf8(text)) return read_failure("stream did not contain valid UTF-8");

    auto config = parse_config(text);
    if (!config) {
        // parse_config knows nothing of files, so the path is put in front of its message here.
        return fail(
            Error::config(fmt::format("Failed to parse {}: {}", shown, config.error().text)));
    }
    return config;
}

Result<void> save(const Config& config, const std::filesystem::path& path) {
    // A symlinked configuration stays a link: the file it points to is the one replaced.
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        // weakly_canonical also accepts a path whose last parts do not exist yet, so a link to a
        // file still to be created works.
        if (auto resolved = fs::weakly_canonical(path, ec); !ec) target = resolved;
    }

    // A bare file name has no folder to create. Folders that already exist are no error for
    // create_directories.
    if (target.has_parent_path()) {
        const fs::path dir = target.parent_path();
        fs::create_directories(dir, ec);
        if (ec) {
            return fail(Error::config(fmt::format("Failed to create config directory {}: {}",
                                                  dir.string(), ec.message())));
        }
    }

    // The text is complete before replace_file starts, so a configuration that cannot be written
    // as TOML leaves the existing file as it was.
    auto text = config_to_toml(config);
    if (!text) return fail(std::move(text.error()));

    if (const int error = replace_file(target, *text); error != 0) {
        // Names the path the caller gave, even when a symlink led to another target.
        return fail(Error::config(
            fmt::format("Failed to write {}: {}", path.string(), system_text(error))));
    }
    return {};
}

#undef BREVALTO_TRY

}  // namespace brevalto
