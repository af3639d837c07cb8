// The credential store on the freedesktop Secret Service (libsecret over the D-Bus session bus).
//
// Entries carry the attributes service=<service> and account=<entry>, so standard tools find
// them (`secret-tool lookup service brevalto account username`).
#include <cstring>
#include <memory>
#include <string>

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "brevalto/credentials.hpp"

namespace brevalto {

namespace {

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
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

// Failures to reach the bus come from GIO; a bus without a Secret Service answers that the name
// has no owner and cannot be started.
StoreFailure classify(const GError& error) {
    if (error.domain == G_IO_ERROR) return StoreFailure::NoBackend;
    if (error.domain == G_DBUS_ERROR) {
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
        secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr));
    if (!service) return false;
    const ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr));
    return collection && secret_collection_get_locked(collection.get());
}

class SecretServiceStore final : public CredentialStore {
  public:
    std::expected<std::string, StoreError> get(std::string_view service,
                                               std::string_view entry) override {
        const std::string service_text(service);
        const std::string entry_text(entry);
        const auto attributes = make_attributes(service_text, entry_text);
        GError* error = nullptr;
        gchar* secret =
            secret_password_lookupv_sync(credential_schema(), attributes.get(), nullptr, &error);
        if (error != nullptr) return store_error(error);
        if (secret != nullptr) {
            std::string text(secret);
            secret_password_free(secret);  // wipes the copy libsecret held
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
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
        if (error != nullptr) return store_error(error);
        GList* found = secret_service_search_sync(secret_service.get(), credential_schema(),
                                                  attributes, SECRET_SEARCH_ALL, nullptr, &error);
        if (error != nullptr) return store_error(error);
        const std::unique_ptr<GList, ItemListFree> items(found);
        if (items == nullptr) {
            const std::string label = fmt::format("{} {}", service, entry);
            const gboolean stored = secret_password_storev_sync(
                credential_schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                secret.c_str(), nullptr, &error);
            if (error != nullptr) return store_error(error);
            if (!stored)
                return std::unexpected(
                    StoreError{StoreFailure::Other, "The secret was not stored"});
            return {};
        }
        auto* first = static_cast<SecretItem*>(items->data);
        if (secret_item_get_locked(first)) {
            return std::unexpected(StoreError{StoreFailure::Other, "The keyring is locked"});
        }
        SecretValue* value = secret_value_new(secret.c_str(), -1, "text/plain");
        const gboolean replaced = secret_item_set_secret_sync(first, value, nullptr, &error);
        secret_value_unref(value);
        if (error != nullptr) return store_error(error);
        if (!replaced)
            return std::unexpected(StoreError{StoreFailure::Other, "The secret was not stored"});
        for (GList* rest = items->next; rest != nullptr; rest = rest->next) {
            GError* delete_error = nullptr;
            secret_item_delete_sync(static_cast<SecretItem*>(rest->data), nullptr, &delete_error);
            if (delete_error != nullptr) return store_error(delete_error);
        }
        return {};
    }

    // The table refers to the two texts; they must outlive it.
    static std::unique_ptr<GHashTable, HashTableUnref> make_attributes(const std::string& service,
                                                                       const std::string& entry) {
        std::unique_ptr<GHashTable, HashTableUnref> table(
            g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(table.get(), const_cast<char*>("service"),
                            const_cast<char*>(service.c_str()));
        g_hash_table_insert(table.get(), const_cast<char*>("account"),
                            const_cast<char*>(entry.c_str()));
        return table;
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
    return std::make_unique<SecretServiceStore>();
}

}  // namespace brevalto
