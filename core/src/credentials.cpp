// Loading and saving the broker login through a credential store, with the user-facing texts.
#include "brevalto/credentials.hpp"

#include <fmt/format.h>

namespace brevalto {

namespace {

// Keeps a broker login as two entries, "username" and "password", under one service name, and
// turns failures of the store into config errors with readable text. Loading ends in one helper
// that receives the username lookup already done, so the strict load and the load that accepts an
// empty store share the password step and the messages. The overloads without a store argument run
// on one store shared by the whole process.
std::string_view hint(StoreFailure kind) {
    switch (kind) {
        case StoreFailure::NotFound:
            return "No credentials saved. Open Settings and enter your broker username/password.";
        case StoreFailure::NoBackend:
            return "No keyring backend available. Ensure gnome-keyring-daemon is running and its "
                   "secrets component (the Secret Service) is enabled.";
        case StoreFailure::Other:
            break;
    }
    return "Check that your OS keyring service is running.";
}

}  // namespace

CredentialStore& default_credential_store() {
    // Never destroyed: other threads may still use it while the process exits.
    static CredentialStore* const store = make_secret_service_store().release();
    return *store;
}

namespace {

// Takes the finished username lookup, so a caller that has already inspected it need not ask the
// store twice. The password is not requested when the username failed.
Result<Credentials> load_with_username(CredentialStore& store, std::string_view service,
                                       std::expected<std::string, StoreError> username) {
    if (!username) {
        return fail(
            Error::config(fmt::format("Failed to load credentials: {} — {}",
                                      username.error().description, hint(username.error().kind))));
    }
    auto password = store.get(service, "password");
    if (!password) {
        return fail(Error::config(
            fmt::format("Failed to load password from keyring: {}", password.error().description)));
    }
    return Credentials{std::move(*username), std::move(*password)};
}

}  // namespace

Result<Credentials> load_credentials(CredentialStore& store, std::string_view service) {
    return load_with_username(store, service, store.get(service, "username"));
}

Result<Credentials> load_credentials() {
    return load_credentials(default_credential_store());
}

Result<std::optional<Credentials>> load_stored_credentials(CredentialStore& store,
                                                           std::string_view service) {
    auto username = store.get(service, "username");
    // Only a missing username means that nothing was saved. A missing password, or another kind of
    // failure on the username, goes on to the helper and comes back as an error.
    if (!username && username.error().kind == StoreFailure::NotFound) {
        return std::optional<Credentials>();
    }
    auto loaded = load_with_username(store, service, std::move(username));
    if (!loaded) return fail(std::move(loaded.error()));
    return std::optional<Credentials>(std::move(*loaded));
}

Result<std::optional<Credentials>> load_stored_credentials() {
    return load_stored_credentials(default_credential_store());
}

Result<void> save_credentials(CredentialStore& store, std::string_view service,
                              std::string_view username, std::string_view password) {
    // The username goes first, and a failure here returns before the password entry is touched.
    if (auto saved = store.set(service, "username", username); !saved) {
        return fail(Error::config(
            fmt::format("Failed to save username to keyring: {}", saved.error().description)));
    }
    if (auto saved = store.set(service, "password", password); !saved) {
        return fail(Error::config(
            fmt::format("Failed to save password to keyring: {}", saved.error().description)));
    }
    return {};
}

Result<void> save_credentials(std::string_view username, std::string_view password) {
    return save_credentials(default_credential_store(), credential_service, username, password);
}

}  // namespace brevalto
