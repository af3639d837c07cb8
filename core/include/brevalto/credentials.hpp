// The broker user name and password, kept in the operating system's credential store.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brevalto/error.hpp"

namespace brevalto {

// The service both entries are stored under.
inline constexpr std::string_view credential_service = "brevalto";

// Why a credential store operation failed; each kind gets its own hint for the user.
enum class StoreFailure {
    NotFound,   // no such entry
    NoBackend,  // the store cannot be reached at all
    Other,      // anything else, such as a locked keyring
};

struct StoreError {
    StoreFailure kind = StoreFailure::Other;
    std::string description;  // the store's own words; never holds a secret
};

// One platform's credential store: a secret text per (service, entry).
class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    virtual std::expected<std::string, StoreError> get(std::string_view service,
                                                       std::string_view entry) = 0;
    // Creates the entry or replaces its secret.
    virtual std::expected<void, StoreError> set(std::string_view service, std::string_view entry,
                                                std::string_view secret) = 0;
};

// The Secret Service (gnome-keyring, KWallet, KeePassXC ...) over the D-Bus session bus.
std::unique_ptr<CredentialStore> make_secret_service_store();

// The store of this platform; lives for the whole process and may be used from any thread.
CredentialStore& default_credential_store();

struct Credentials {
    std::string username;
    std::string password;

    friend bool operator==(const Credentials&, const Credentials&) = default;
};

// Reads the "username" and "password" entries of `service`.
Result<Credentials> load_credentials(CredentialStore& store,
                                     std::string_view service = credential_service);
Result<Credentials> load_credentials();

// As load_credentials, but a store that holds no user name (the first run) is no error: nothing.
// A store that is locked or cannot be reached still is one.
Result<std::optional<Credentials>> load_stored_credentials(
    CredentialStore& store, std::string_view service = credential_service);
Result<std::optional<Credentials>> load_stored_credentials();

// Writes both entries, user name first; empty texts are stored as they are.
Result<void> save_credentials(CredentialStore& store, std::string_view service,
                              std::string_view username, std::string_view password);
Result<void> save_credentials(std::string_view username, std::string_view password);

}  // namespace brevalto
