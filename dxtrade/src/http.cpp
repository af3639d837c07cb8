// The HTTP client on libcurl.
//
// libcurl, with the many libraries below it, is loaded when the first request is made, not at
// program start, where the loader's work for them would hold up the first frame. Every call
// goes through `CurlApi`, whose pointers have the header's own types; the program does not link
// the library, so a call that bypasses the table fails to link. (The header's option type checks
// are macros around the linked functions, so they are off here.)
#include "http.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <fmt/format.h>

#include "brevalto/diag.hpp"
#include "session_text.hpp"

namespace brevalto::dxtrade {

namespace {

#define BREVALTO_CURL_FUNCTIONS(X) \
    X(curl_global_init)            \
    X(curl_easy_init)              \
    X(curl_easy_cleanup)           \
    X(curl_easy_reset)             \
    X(curl_easy_setopt)            \
    X(curl_easy_perform)           \
    X(curl_easy_getinfo)           \
    X(curl_easy_strerror)          \
    X(curl_slist_append)           \
    X(curl_slist_free_all)

struct CurlApi {
#define BREVALTO_CURL_FIELD(name) decltype(&::name) name = nullptr;
    BREVALTO_CURL_FUNCTIONS(BREVALTO_CURL_FIELD)
#undef BREVALTO_CURL_FIELD
};

// Loaded and initialised once, on first use, and kept for the life of the process.
const std::expected<CurlApi, std::string>& curl_api() {
    static const std::expected<CurlApi, std::string> api =
        []() -> std::expected<CurlApi, std::string> {
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = ::dlerror();
            return std::unexpected(
                fmt::format("cannot load libcurl: {}", why != nullptr ? why : "unknown"));
        }
        CurlApi table;
#define BREVALTO_CURL_LOAD(name)                                               \
    table.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
    if (table.name == nullptr) return std::unexpected(std::string("libcurl lacks " #name));
        BREVALTO_CURL_FUNCTIONS(BREVALTO_CURL_LOAD)
#undef BREVALTO_CURL_LOAD
        if (const CURLcode code = table.curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
            return std::unexpected(
                fmt::format("cannot start libcurl: {}", table.curl_easy_strerror(code)));
        }
        return table;
    }();
    return api;
}

#undef BREVALTO_CURL_FUNCTIONS

// The loaded table; only called once `curl_api()` succeeded.
const CurlApi& lib() {
    return *curl_api();
}

struct EasyHandle {
    CURL* curl = nullptr;
    EasyHandle() { curl = lib().curl_easy_init(); }
    ~EasyHandle() {
        if (curl) lib().curl_easy_cleanup(curl);
    }
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
};

// One handle per thread: it keeps its connections, so a thread's requests reuse them.
CURL* thread_handle() {
    thread_local EasyHandle handle;
    return handle.curl;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { lib().curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct Transfer {
    HttpResponse response;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (transfer->response.body.size() + n > kBodyLimit) {
        transfer->too_large = true;
        return 0;
    }
    transfer->response.body.append(data, n);
    return n;
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (auto value = set_cookie_header_value(std::string_view(data, n))) {
        transfer->response.set_cookies.emplace_back(*value);
    }
    return n;
}

bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && starts_with_ignore_case(key, name)) return true;
    }
    return false;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel->load() ? 1 : 0;
}

std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
    return fmt::format("{} ms", ms.count());
}

}  // namespace

Result<HttpResponse> http_send(const HttpRequest& request, const HttpTimeouts& timeouts) {
    if (const auto& api = curl_api(); !api) {
        return fail(Error::http(fmt::format("{}: {}", request.url, api.error())));
    }
    CURL* curl = thread_handle();
    if (!curl)
        return fail(Error::http(fmt::format("{}: cannot start the HTTP client", request.url)));
    lib().curl_easy_reset(curl);

    // A header with an empty value is written "Name;", or libcurl would drop it.
    Slist list;
    auto add = [&list](const std::string& line) {
        curl_slist* grown = lib().curl_slist_append(list.get(), line.c_str());
        if (grown) list.release(), list.reset(grown);
    };
    for (const auto& [name, value] : request.headers) {
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl's own Accept and Expect are not ours to send.
    if (!has_header(request.headers, "accept")) add("Accept:");
    add("Expect:");

    Transfer transfer;
    char detail[CURL_ERROR_SIZE] = {};
    const long request_ms = static_cast<long>(timeouts.request.count());
    const long connect_ms = static_cast<long>(timeouts.connect.count());
    lib().curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    lib().curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib().curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    lib().curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lib().curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    lib().curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    lib().curl_easy_setopt(curl, CURLOPT_PROXY, "");
    lib().curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    lib().curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    lib().curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    lib().curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request_ms);
    lib().curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    lib().curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
        lib().curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    }
    lib().curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    lib().curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    lib().curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    lib().curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    lib().curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    lib().curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    if (request.cancel) {
        if (request.cancel->load()) return fail(Error::http(request.url + ": cancelled"));
        lib().curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        lib().curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        lib().curl_easy_setopt(curl, CURLOPT_XFERINFODATA,
                               const_cast<std::atomic<bool>*>(request.cancel));
    }

    const std::string_view method = request.method;
    if (method == "GET") {
        lib().curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        if (method != "POST") {
            lib().curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
        }
        const std::string* body = request.body ? &*request.body : nullptr;
        if (body || method == "POST") {
            lib().curl_easy_setopt(curl, CURLOPT_POST, 1L);
            lib().curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(body ? body->size() : 0));
            lib().curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
        }
    }

    const CURLcode code = lib().curl_easy_perform(curl);
    lib().curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    lib().curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (transfer.too_large) {
        return fail(Error::io(
            fmt::format("{}: response body longer than {} bytes", request.url, kBodyLimit)));
    }
    if (code != CURLE_OK) {
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            return fail(Error::http(request.url + ": cancelled"));
        }
        if (code == CURLE_OPERATION_TIMEDOUT) {
            return fail(Error::http(fmt::format("{}: timed out after {}", request.url,
                                                seconds_text(timeouts.request))));
        }
        const std::string_view kind = lib().curl_easy_strerror(code);
        return fail(Error::http(detail[0] ? fmt::format("{}: {}: {}", request.url, kind, detail)
                                          : fmt::format("{}: {}", request.url, kind)));
    }
    lib().curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    char* effective = nullptr;
    lib().curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    transfer.response.url = effective ? effective : request.url;
    return std::move(transfer.response);
}

Error status_error(const HttpResponse& response) {
    const std::string body = diag::is_valid_utf8(response.body) ? response.body : std::string();
    return Error::http(fmt::format("HTTP {} from {}: {}", response.status, response.url, body));
}

std::string status_description(const HttpResponse& response, std::string_view request_url) {
    std::string text = fmt::format("{}: status code {}", response.url, response.status);
    if (response.url != request_url) text += fmt::format(" (redirected from {})", request_url);
    return text;
}

Result<std::string> body_text(HttpResponse&& response) {
    if (!diag::is_valid_utf8(response.body)) {
        return fail(Error::io(fmt::format("{}: response body is not valid UTF-8", response.url)));
    }
    return std::move(response.body);
}

}  // namespace brevalto::dxtrade
