// The configuration editor's form.
#include "config_editor.hpp"

#include <fmt/format.h>

#include "brevalto/credentials.hpp"

namespace brevalto::tui {

void fill_config_form(App& app) {
    const Config& c = app.config;
    ConfigForm form;
    form.broker = c.broker.broker_type;
    form.url = c.broker.base_url;
    if (auto stored = load_credentials()) {
        form.username = std::move(stored->username);
        form.password = std::move(stored->password);
    }
    form.gateway = c.broker.gateway_address.value_or("");
    form.client_id = c.broker.client_id ? fmt::format("{}", *c.broker.client_id) : "";
    form.account = c.account.id.value_or("");
    form.allow_live = c.account.allow_live;
    form.debug_log = c.tui.debug_log.value_or("");
    app.config_form = std::move(form);
}

}  // namespace brevalto::tui
