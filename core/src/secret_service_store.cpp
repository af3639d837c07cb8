// The credential store on the freedesktop Secret Service (libsecret over the D-Bus session bus).
//
// Entries carry the attributes service=<service> and account=<entry>, so standard tools find
// them (`secret-tool lookup service brevalto account username`).
//
// libsecret, with GLib, GIO and the rest below it (a dozen libraries), is loaded when the store
// is first used, not at program start, where the loader's work for them would hold up the first
// frame. Every call goes through `SecretApi`, whose pointers have the headers' own types; the
// program does not link the library, so a call that bypasses the table fails to link.
#include <dlfcn.h>

#include <cstring>
#include <expected>
#include <memory>
#include <string>

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "brevalto/credentials.hpp"

namespace brevalto {

namespace {

#define BREVALTO_SECRET_FUNCTIONS(X)    \
    X(g_error_free)                     \
    X(g_object_unref)                   \
    X(g_list_free_full)                 \
    X(g_hash_table_new)                 \
    X(g_hash_table_insert)              \
    X(g_hash_table_unref)               \
    X(g_str_hash)                       \
    X(g_str_equal)                      \
    X(g_io_error_quark)                 \
    X(g_dbus_error_quark)               \
    X(secret_service_get_sync)          \
    X(secret_service_search_sync)       \
    X(secret_collection_for_alias_sync) \
    X(secret_collection_get_locked)     \
    X(secret_password_lookupv_sync)     \
    X(secret_password_storev_sync)      \
    X(secret_password_free)             \
    X(secret_item_get_locked)           \
    X(secret_item_set_secret_sync)      \
    X(secret_item_delete_sync)          \
    X(secret_value_new)                 \
    X(secret_value_unref)

struct SecretApi {
#define BREVALTO_SECRET_FIELD(name) decltype(&::name) name = nullptr;
    BREVALTO_SECRET_FUNCTIONS(BREVALTO_SECRET_FIELD)
#undef BREVALTO_SECRET_FIELD
};

// Loaded once, on first use, and kept for the life of the process.
const std::expected<SecretApi, std::string>& secret_api() {
    static const std::expected<SecretApi, std::string> api =
        []() -> std::expected<SecretApi, std::string> {
        void* library = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = ::dlerror();
            return std::unexpected(
                fmt::format("cannot load libsecret: {}", why != nullptr ? why : "unknown"));
        }
        SecretApi table;
#define BREVALTO_SECRET_LOAD(name)                                             \
    table.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
    if (table.name == nullptr) return std::unexpected(std::string("libsecret lacks " #name));
        BREVALTO_SECRET_FUNCTIONS(BREVALTO_SECRET_LOAD)
#undef BREVALTO_SECRET_LOAD
        return table;
    }();
    return api;
}

#undef BREVALTO_SECRET_FUNCTIONS

// The loaded table; only called once `secret_api()` succeeded.
const SecretApi& lib() {
    return *secret_api();
}

const SecretSchema* credential_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.brevalto.Credential";
        // Matching on the attributes alone lets items written by other tools be found as well.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct GErrorFree {
    void operator()(GError* e) const { lib().g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
    void operator()(gpointer object) const { lib().g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct ItemListFree {
    void operator()(GList* list) const { lib().g_list_free_full(list, lib().g_object_unref); }
};

struct HashTableUnref {
    void operator()(GHashTable* table) const { lib().g_hash_table_unref(table); }
};

// Failures to reach the bus come from GIO; a bus without a Secret Service answers that the name
// has no owner and cannot be started.
StoreFailure classify(const GError& error) {
    if (error.domain == lib().g_io_error_quark()) return StoreFailure::NoBackend;
    if (error.domain == lib().g_dbus_error_quark()) {
        switch (error.code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
            case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID:
                return StoreFailure::NoBackend;
            default:
                break;
        }
    }
    return StoreFailure::Other;
}

std::unexpected<StoreError> store_error(GError* raw) {
    const ErrorPtr error(raw);
    return std::unexpected(StoreError{classify(*error), error->message});
}

// A missing item and an item in a locked keyring both look up as nothing; only the state of the
// default collection tells them apart.
bool default_collection_locked() {
    const ObjectPtr<SecretService> service(
        lib().secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr));
    if (!service) return false;
    const ObjectPtr<SecretCollection> collection(lib().secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr));
    return collection && lib().secret_collection_get_locked(collection.get());
}

class SecretServiceStore final : public CredentialStore {
  public:
    std::expected<std::string, StoreError> get(std::string_view service,
                                               std::string_view entry) override {
        if (const auto& api = secret_api(); !api) {
            return std::unexpected(StoreError{StoreFailure::NoBackend, api.error()});
        }
        const std::string service_text(service);
        const std::string entry_text(entry);
        const auto attributes = make_attributes(service_text, entry_text);
        GError* error = nullptr;
        gchar* secret = lib().secret_password_lookupv_sync(credential_schema(), attributes.get(),
                                                           nullptr, &error);
        if (error != nullptr) return store_error(error);
        if (secret != nullptr) {
            std::string text(secret);
            lib().secret_password_free(secret);  // wipes the copy libsecret held
            return text;
        }
        if (default_collection_locked()) {
            return std::unexpected(StoreError{StoreFailure::Other, "The keyring is locked"});
        }
        return std::unexpected(
            StoreError{StoreFailure::NotFound, "No matching entry found in secure storage"});
    }

    // An item of the same service and entry may have been made by another tool (secret-tool
    // stores none of our schema attributes), and a new item beside it would leave lookups
    // returning the old secret. So the first matching item, whoever made it, gets the new secret
    // and every other match is removed; only when there is none is a new item created.
    std::expected<void, StoreError> set(std::string_view service, std::string_view entry,
                                        std::string_view secret) override {
        if (const auto& api = secret_api(); !api) {
            return std::unexpected(StoreError{StoreFailure::NoBackend, api.error()});
        }
        const std::string service_text(service);
        const std::string entry_text(entry);
        const auto attributes = make_attributes(service_text, entry_text);
        std::string secret_text(secret);
        auto stored = store_secret(service, entry, attributes.get(), secret_text);
        explicit_bzero(secret_text.data(), secret_text.size());
        return stored;
    }

  private:
    static std::expected<void, StoreError> store_secret(std::string_view service,
                                                        std::string_view entry,
                                                        GHashTable* attributes,
                                                        const std::string& secret) {
        GError* error = nullptr;
        const ObjectPtr<SecretService> secret_service(
            lib().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
        if (error != nullptr) return store_error(error);
        GList* found =
            lib().secret_service_search_sync(secret_service.get(), credential_schema(), attributes,
                                             SECRET_SEARCH_ALL, nullptr, &error);
        if (error != nullptr) return store_error(error);
        const std::unique_ptr<GList, ItemListFree> items(found);
        if (items == nullptr) {
            const std::string label = fmt::format("{} {}", service, entry);
            const gboolean stored = lib().secret_password_storev_sync(
                credential_schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                secret.c_str(), nullptr, &error);
            if (error != nullptr) return store_error(error);
            if (!stored)
                return std::unexpected(
                    StoreError{StoreFailure::Other, "The secret was not stored"});
            return {};
        }
        auto* first = static_cast<SecretItem*>(items->data);
        if (lib().secret_item_get_locked(first)) {
            return std::unexpected(StoreError{StoreFailure::Other, "The keyring is locked"});
        }
        SecretValue* value = lib().secret_value_new(secret.c_str(), -1, "text/plain");
        const gboolean replaced = lib().secret_item_set_secret_sync(first, value, nullptr, &error);
        lib().secret_value_unref(value);
        if (error != nullptr) return store_error(error);
        if (!replaced)
            return std::unexpected(StoreError{StoreFailure::Other, "The secret was not stored"});
        for (GList* rest = items->next; rest != nullptr; rest = rest->next) {
            GError* delete_error = nullptr;
            lib().secret_item_delete_sync(static_cast<SecretItem*>(rest->data), nullptr,
                                          &delete_error);
            if (delete_error != nullptr) return store_error(delete_error);
        }
        return {};
    }

    // The table refers to the two texts; they must outlive it.
    static std::unique_ptr<GHashTable, HashTableUnref> make_attributes(const std::string& service,
                                                                       const std::string& entry) {
        std::unique_ptr<GHashTable, HashTableUnref> table(
            lib().g_hash_table_new(lib().g_str_hash, lib().g_str_equal));
        lib().g_hash_table_insert(table.get(), const_cast<char*>("service"),
                                  const_cast<char*>(service.c_str()));
        lib().g_hash_table_insert(table.get(), const_cast<char*>("account"),
                                  const_cast<char*>(entry.c_str()));
        return table;
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
    return std::make_unique<SecretServiceStore>();
}

}  // namespace brevalto
