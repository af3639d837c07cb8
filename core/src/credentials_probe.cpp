// Test helper: runs one credential store operation in whatever session it was started in and
// prints the outcome, so tests can try environments that a running process cannot switch to.
//
//   credentials_probe load [SERVICE]            -> "ok\nUSER\nPASSWORD\n" or "error\nTEXT\n"
//   credentials_probe save USER PASS [SERVICE]  -> "ok\n" or "error\nTEXT\n"
//   credentials_probe lock                      -> locks the default keyring collection
#include <cstdio>
#include <string>
#include <string_view>

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "brevalto/credentials.hpp"

namespace {

int print_error(const brevalto::Error& error) {
    fmt::print("error\n{}\n", error.display());
    return 0;
}

int lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    SecretCollection* collection = service != nullptr ? secret_collection_for_alias_sync(
                                                            service, SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &error)
                                                      : nullptr;
    int status = 1;
    if (collection != nullptr) {
        GList* objects = g_list_append(nullptr, collection);
        if (secret_service_lock_sync(service, objects, nullptr, nullptr, &error) == 1) status = 0;
        g_list_free(objects);
        g_object_unref(collection);
    }
    if (service != nullptr) g_object_unref(service);
    if (error != nullptr) {
        fmt::print(stderr, "lock failed: {}\n", error->message);
        g_error_free(error);
    }
    fmt::print("{}\n", status == 0 ? "ok" : "error");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    auto& store = brevalto::default_credential_store();
    if (command == "load" && argc <= 3) {
        const std::string_view service = argc == 3 ? argv[2] : brevalto::credential_service;
        auto loaded = brevalto::load_credentials(store, service);
        if (!loaded) return print_error(loaded.error());
        fmt::print("ok\n{}\n{}\n", loaded->username, loaded->password);
        return 0;
    }
    if (command == "save" && (argc == 4 || argc == 5)) {
        const std::string_view service = argc == 5 ? argv[4] : brevalto::credential_service;
        auto saved = brevalto::save_credentials(store, service, argv[2], argv[3]);
        if (!saved) return print_error(saved.error());
        fmt::print("ok\n");
        return 0;
    }
    if (command == "lock" && argc == 2) return lock_default_collection();
    fmt::print(stderr,
               "usage: credentials_probe load [SERVICE] | save USER PASS [SERVICE] | lock\n");
    return 2;
}
