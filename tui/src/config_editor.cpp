// The configuration editor: the form, its keys and focus order, and saving.
#include "config_editor.hpp"

#include <fmt/format.h>

#include "brevalto/credentials.hpp"
#include "debug_log.hpp"
#include "form_text.hpp"

namespace brevalto::tui {
namespace {

// Edits a working copy of the settings, app.config_form, by key press or paste, and copies it into
// app.config and the file on Enter. Opening the popup rebuilds that form from the configuration
// and the credential store. Keys pass through the kConfigKeys table to small handlers that act on
// the field named by focused_field. A null result from text_field marks a toggle, and the typing,
// backspace and paste paths rely on it. app.config stays untouched until save_config_form has
// accepted the form.
std::string* text_field(ConfigForm& form) {
    switch (form.focused_field) {
        case kConfigUrl:
            return &form.url;
        case kConfigUsername:
            return &form.username;
        case kConfigPassword:
            return &form.password;
        case kConfigGateway:
            return &form.gateway;
        case kConfigClientId:
            return &form.client_id;
        case kConfigAccount:
            return &form.account;
        case kConfigDebugLog:
            return &form.debug_log;
        default:
            return nullptr;
    }
}

// Does nothing while a text field has the focus, so Left and Right are harmless there. Changing
// the broker keeps the text typed for the other one, which is back when the choice is flipped
// again.
void flip_toggle(ConfigForm& form) {
    if (form.focused_field == kConfigBroker) {
        form.broker = form.broker == BrokerType::Ibkr ? BrokerType::DxTrade : BrokerType::Ibkr;
    } else if (form.focused_field == kConfigAllowLive) {
        form.allow_live = !form.allow_live;
    }
}

void type_character(ConfigForm& form, char32_t c) {
    std::string* text = text_field(form);
    if (text == nullptr) {
        if (c == U' ') flip_toggle(form);
        return;
    }
    // Digits only, so a sign cannot be typed, but one loaded from the configuration stays until it
    // is deleted: "-1" followed by typing "1 a-2" becomes "-112".
    if (form.focused_field == kConfigClientId && !(c >= U'0' && c <= U'9')) return;
    // Without this mark, a login typed after the store could not be read would not be stored on
    // saving.
    if (form.focused_field == kConfigUsername || form.focused_field == kConfigPassword)
        form.login_edited = true;
    append_char(*text, c);
}

// dxTrade cycles 0 1 2 3 6 7 8, IBKR 0 4 5 6 7 8: only the chosen broker's fields are shown.
int next_field(const ConfigForm& form, bool backwards) {
    const bool ibkr = form.broker == BrokerType::Ibkr;
    if (backwards) {
        switch (form.focused_field) {
            case kConfigBroker:
                return kConfigDebugLog;
            case kConfigUrl:
                return kConfigBroker;
            case kConfigUsername:
                return kConfigUrl;
            case kConfigPassword:
                return kConfigUsername;
            case kConfigGateway:
                return kConfigBroker;
            case kConfigClientId:
                return kConfigGateway;
            case kConfigAccount:
                // The account field follows both brokers' own fields, so the way back depends on
                // the broker, as the way forward does at kConfigBroker.
                return ibkr ? kConfigClientId : kConfigPassword;
            case kConfigAllowLive:
                return kConfigAccount;
            default:
                return kConfigAllowLive;
        }
    }
    switch (form.focused_field) {
        case kConfigBroker:
            return ibkr ? kConfigGateway : kConfigUrl;
        case kConfigUrl:
            return kConfigUsername;
        case kConfigUsername:
            return kConfigPassword;
        case kConfigPassword:
            return kConfigAccount;
        case kConfigGateway:
            return kConfigClientId;
        case kConfigClientId:
            return kConfigAccount;
        case kConfigAccount:
            return kConfigAllowLive;
        case kConfigAllowLive:
            return kConfigDebugLog;
        default:
            return kConfigBroker;
    }
}

// Works on trimmed copies, so a refused form still shows the text as typed. The user name and
// password are not trimmed, because spaces may belong to them. Each refusal sets form.message and
// returns before the mode changes, which keeps the popup open.
void save_config_form(App& app) {
    ConfigForm& form = app.config_form;
    const std::string url(trim(form.url));
    const std::string gateway(trim(form.gateway));
    const std::string client_id(trim(form.client_id));
    const std::string account(trim(form.account));
    const std::string debug_log_path(trim(form.debug_log));
    Config& config = app.config;

    // Everything that can refuse the form is checked before anything is changed.
    if (form.broker == BrokerType::Ibkr) {
        if (gateway.empty()) {
            form.message = "Gateway address is required";
            return;
        }
        config.broker.broker_type = BrokerType::Ibkr;
        config.broker.gateway_address = gateway;
        // Text that is no 32-bit number does not refuse the save, it leaves the id unset: "+42"
        // gives 42, "2147483648" gives none.
        config.broker.client_id = read_int32(client_id);
        config.broker.base_url.clear();
    } else {
        if (url.empty()) {
            form.message = "URL is required";
            return;
        }
        // After a failed read the login fields are empty without the user having emptied them;
        // storing them untouched would overwrite the login in the store.
        if (!app.replay && (form.login_loaded || form.login_edited)) {
            // Must stay ahead of the assignments below: a locked keyring refuses here, while
            // app.config is still unchanged.
            if (auto stored = save_credentials(form.username, form.password); !stored) {
                form.message = fmt::format("Keyring error: {}", stored.error().display());
                return;
            }
        }
        config.broker.broker_type = BrokerType::DxTrade;
        config.broker.base_url = url;
        config.broker.gateway_address.reset();
        config.broker.client_id.reset();
    }
    config.account.id = account.empty() ? std::nullopt : std::optional<std::string>(account);
    config.account.allow_live = form.allow_live;
    if (debug_log_path.empty()) {
        // A debug log that is open stays open until the program ends.
        config.tui.debug_log.reset();
    } else {
        config.tui.debug_log = debug_log_path;
        if (!app.replay) open_debug_log(debug_log_path);
    }

    // The file in use: edits saved anywhere else would never reach it.
    auto path = app.config_path.empty() ? default_config_path()
                                        : Result<std::filesystem::path>(app.config_path);
    // A replay changes its configuration in memory only; the file is the live session's.
    const Result<void> saved = app.replay ? Result<void>()
                               : path     ? save(config, *path)
                                          : fail(path.error());
    // A failed write undoes nothing: the credentials and app.config keep their new values, and the
    // open popup lets Enter try again.
    if (!saved) {
        form.message = fmt::format("Save error: {}", saved.error().display());
        return;
    }
    app.mode = Mode::Normal;
    app.status = app.connected() ? "Config saved — reconnect to apply" : "Config saved";
}

}  // namespace

// Fills a fresh local form and moves it in at the end, so the focus, the message and the login
// marks of an earlier opening are gone too.
void fill_config_form(App& app) {
    const Config& c = app.config;
    ConfigForm form;
    form.broker = c.broker.broker_type;
    form.url = c.broker.base_url;
    // Nothing stored is the first run, not a failure: the fields stay empty, and what is typed
    // into them is stored on saving.
    // The login is never journaled: a replay shows its fields empty.
    if (app.replay) {
    } else if (auto stored = load_stored_credentials(); !stored) {
        // login_loaded stays unset here, which keeps a later save from writing the empty fields to
        // the store.
        form.message = fmt::format("Stored login not read: {}", stored.error().display());
    } else if (*stored) {
        form.username = std::move((*stored)->username);
        form.password = std::move((*stored)->password);
        form.login_loaded = true;
    }
    form.gateway = c.broker.gateway_address.value_or("");
    // An unset id becomes empty text, which saving turns back into an unset id.
    form.client_id = c.broker.client_id ? fmt::format("{}", *c.broker.client_id) : "";
    form.account = c.account.id.value_or("");
    form.allow_live = c.account.allow_live;
    form.debug_log = c.tui.debug_log.value_or("");
    app.config_form = std::move(form);
}

void open_config_editor(App& app) {
    fill_config_form(app);
    app.mode = Mode::ConfigEditor;
}

namespace {

bool type_key(App& app, const term::KeyEvent& key) {
    type_character(app.config_form, key.ch);
    return false;
}
bool toggle_key(App& app, const term::KeyEvent&) {
    flip_toggle(app.config_form);
    return false;
}
bool backspace_key(App& app, const term::KeyEvent&) {
    ConfigForm& form = app.config_form;
    if (std::string* text = text_field(form)) {
        if (form.focused_field == kConfigUsername || form.focused_field == kConfigPassword)
            form.login_edited = true;
        // Removes a whole character, not a byte: "é" goes in one press.
        remove_last_char(*text);
    }
    return false;
}
// Terminals report Shift+Tab as a key of its own.
bool focus_key(App& app, const term::KeyEvent& key) {
    ConfigForm& form = app.config_form;
    form.focused_field =
        next_field(form, key.code == term::KeyCode::BackTab || key.modifiers.shift);
    // A refusal message lasts only until the focus moves.
    form.message.clear();
    return false;
}
void leave_config_editor(App& app) {
    app.mode = Mode::Normal;
}

using term::KeyCode;
// The same table drives dispatch_key and is handed out by config_editor_keys, so a key's
// description and its handler are changed together.
const KeyBinding kConfigKeys[] = {
    {"Enter", "save the configuration", {KeyCode::Enter}, {}, false, key_action<save_config_form>},
    {"Esc", "close without saving", {KeyCode::Esc}, {}, false, key_action<leave_config_editor>},
    {"Tab Shift+Tab",
     "next or previous field",
     {KeyCode::Tab},
     KeyMatch{KeyCode::BackTab},
     false,
     focus_key},
    {"← →",
     "change the broker or allow_live",
     {KeyCode::Left},
     KeyMatch{KeyCode::Right},
     false,
     toggle_key},
    {"Backspace", "delete the last character", {KeyCode::Backspace}, {}, false, backspace_key},
    {"typing", "the focused field; Space changes a choice", {KeyCode::Char}, {}, false, type_key},
};

}  // namespace

std::span<const KeyBinding> config_editor_keys() {
    return kConfigKeys;
}

void handle_config_key(App& app, const term::KeyEvent& key) {
    dispatch_key(kConfigKeys, app, key);
}

void paste_into_config_editor(App& app, std::string_view text) {
    ConfigForm& form = app.config_form;
    // Needed because type_character would take a space in the pasted text as a flip of the toggle.
    if (text_field(form) == nullptr) return;
    // Going through type_character applies the typing rules to a paste: "12-3" adds "123" to the
    // client id, and a pasted login counts as edited.
    for (const char32_t c : typable_characters(text)) type_character(form, c);
}

}  // namespace brevalto::tui
