// The HTTP client on libcurl.
//
// libcurl, with the many libraries below it, is loaded when the first request is made, not at
// program start, where the loader's work for them would hold up the first frame. Every call
// goes through `CurlApi`, whose pointers have the header's own types; the program does not link
// the library, so a call that bypasses the table fails to link. (The header's option type checks
// are macros around the linked functions, so they are off here.)
#include "http.hpp"

#include <dlfcn.h>

#include <algorithm>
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

// X-macro list: each name becomes a `CurlApi` field and a `dlsym` lookup, so a libcurl function
// needed elsewhere is added here once. A name the installed library lacks makes the whole load
// fail, not just the calls that use it.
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
// `decltype(&::name)` is unevaluated, so it takes the exact pointer type from the header without
// creating a reference the linker would have to resolve.
#define BREVALTO_CURL_FIELD(name) decltype(&::name) name = nullptr;
    BREVALTO_CURL_FUNCTIONS(BREVALTO_CURL_FIELD)
#undef BREVALTO_CURL_FIELD
};

// Loaded and initialised once, on first use, and kept for the life of the process.
const std::expected<CurlApi, std::string>& curl_api() {
    // A function-local static is initialised by one thread while others wait, which also keeps
    // `curl_global_init` to a single call. The outcome is kept either way: after a failed load,
    // later calls get the same error and nothing is tried again.
    static const std::expected<CurlApi, std::string> api =
        []() -> std::expected<CurlApi, std::string> {
        // RTLD_NOW resolves the library's symbols here, so an unresolved one shows up as a load
        // error instead of stopping the program in the middle of a request. The handle is never
        // closed, because the table's pointers lead into the library.
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = ::dlerror();
            return std::unexpected(
                fmt::format("cannot load libcurl: {}", why != nullptr ? why : "unknown"));
        }
        CurlApi table;
// Runs once per listed name inside the lambda; `#name` gives both the symbol to look up and the
// text of the error, and the first missing symbol returns from the lambda.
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

// Owns one easy handle. `curl` stays null when libcurl cannot create it, and `thread_handle` then
// returns null for the rest of that thread's life. Copying is deleted because two owners would
// clean up the same handle twice.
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

// What the callbacks collect during one pass of the loop in `http_send`. Each pass makes a new
// one, so the body of a redirect answer is not mixed into the final body.
struct Transfer {
    HttpResponse response;
    bool too_large = false;
};

// Write callback. Returning fewer bytes than were offered makes libcurl stop with a write error;
// `too_large` lets `http_send` tell that case from other failures. The sizes are those after gzip
// decoding, so the limit holds for the unpacked body, and the check comes before the append so the
// body never grows past it.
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

// Only `text` is lowered, and only in ASCII, so `prefix` must already be lower case: "Accept"
// matches "accept", but "accept" does not match "Accept".
bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Called by libcurl for each header line. It keeps the cookie values and reports every line as
// consumed, since a smaller count would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (auto value = set_cookie_header_value(std::string_view(data, n))) {
        transfer->response.set_cookies.emplace_back(*value);
    }
    return n;
}

// `name` must be lower case. The size test turns the prefix match into a full one, so
// "Accept-Encoding" does not count as "accept".
bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && starts_with_ignore_case(key, name)) return true;
    }
    return false;
}

// A non-zero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
// `http_send` reports as cancelled. The flag is only read here.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel->load() ? 1 : 0;
}

// Whole seconds are written as such: 30000 gives "30 s", 1500 gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
    return fmt::format("{} ms", ms.count());
}

}  // namespace

namespace {

constexpr int kMaxRedirects = 5;

// True when a transfer failed before the request could have left: the server cannot have
// seen it. A time-out or a cancel counts only when no connection was ready to send on.
bool failed_before_sending(CURLcode code, CURL* curl) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_FAILED_INIT:
        case CURLE_URL_MALFORMAT:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return true;
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_ABORTED_BY_CALLBACK: {
            // The pre-transfer time stays 0 until name lookup, connection and TLS are done, so 0
            // means the request had not begun to go out.
            curl_off_t pretransfer = 0;
            lib().curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
            return pretransfer == 0;
        }
        // Any code not listed counts as possibly sent, the cautious answer for a caller deciding
        // whether to repeat a request.
        default:
            return false;
    }
}

HttpStage failed_stage(CURLcode code, CURL* curl) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
            return HttpStage::Name;
        case CURLE_COULDNT_CONNECT:
            return HttpStage::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HttpStage::Tls;
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_ABORTED_BY_CALLBACK: {
            // The step that had not finished when time ran out.
            curl_off_t resolved = 0;
            curl_off_t connected = 0;
            curl_off_t ready = 0;
            lib().curl_easy_getinfo(curl, CURLINFO_NAMELOOKUP_TIME_T, &resolved);
            lib().curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
            lib().curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &ready);
            // The times are tested in the order the steps happen, and the first one still 0 names
            // the step that was under way. With resolved = 12000, connected = 30000 and ready = 0,
            // the result is Tls.
            if (resolved == 0) return HttpStage::Name;
            if (connected == 0) return HttpStage::Connect;
            if (ready == 0) return HttpStage::Tls;
            return HttpStage::Exchange;
        }
        default:
            return HttpStage::Exchange;
    }
}

// Other 3xx codes, such as 304, are returned to the caller as ordinary answers.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Each pass of the loop sends one request, and ends in a return or in a redirect that sets up the
// next pass. A 4xx or 5xx answer is a successful result here; errors stand for failed transfers,
// oversized bodies and redirects not followed. Both out pointers may be null.
Result<HttpResponse> http_send(const HttpRequest& request, const HttpTimeouts& timeouts,
                               bool* may_have_arrived, HttpStage* stage) {
    if (may_have_arrived) *may_have_arrived = false;
    if (stage) *stage = HttpStage::Exchange;
    // Must come before `thread_handle` and any `lib()` call, since those dereference the loaded
    // table without checking it.
    if (const auto& api = curl_api(); !api) {
        return fail(Error::http(fmt::format("{}: {}", request.url, api.error())));
    }
    CURL* curl = thread_handle();
    if (!curl)
        return fail(Error::http(fmt::format("{}: cannot start the HTTP client", request.url)));

    // A header with an empty value is written "Name;", or libcurl would drop it.
    Slist list;
    auto add = [&list](const std::string& line) {
        // `curl_slist_append` returns the list's head, which for a non-empty list is the pointer
        // already owned. Ownership is therefore released before `reset`; a plain `reset(grown)`
        // would free the list just extended. On failure it returns null and the old list stays
        // owned.
        curl_slist* grown = lib().curl_slist_append(list.get(), line.c_str());
        if (grown) list.release(), list.reset(grown);
    };
    for (const auto& [name, value] : request.headers) {
        add(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl's own Accept and Expect are not ours to send.
    if (!has_header(request.headers, "accept")) add("Accept:");
    // A name with a colon and no value tells libcurl to leave out the header it would add itself,
    // unlike the "Name;" form above, which sends an empty one.
    add("Expect:");

    // Redirects are followed here, not by libcurl, and only within the request's origin: our
    // headers carry the session cookie and a login carries the password, which must never go to
    // another host or over plain HTTP.
    const std::optional<std::string> origin = url_origin(request.url);
    const char* protocols = origin && origin->starts_with("https:") ? "https" : "http,https";
    // One deadline covers all redirects: with a 10 s limit, a first answer after 4 s leaves 6 s
    // for the rest.
    const auto deadline = std::chrono::steady_clock::now() + timeouts.request;
    std::string url = request.url;
    std::string_view method = request.method;
    // `body` and `method` point into `request`, which must stay alive and unchanged until the call
    // returns; a redirect may later change both without touching the request.
    const std::string* body = request.body ? &*request.body : nullptr;
    std::vector<std::string> set_cookies;

    for (int redirects = 0;; ++redirects) {
        // Clears the options of the previous pass or request, including pointers to objects that
        // are gone, but keeps open connections for reuse. Every option must therefore be set again
        // below.
        lib().curl_easy_reset(curl);
        Transfer transfer;
        char detail[CURL_ERROR_SIZE] = {};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // At least 1 ms, because libcurl reads 0 as no time limit; a deadline already passed gives
        // a negative remainder.
        const long request_ms = std::max(1L, static_cast<long>(left.count()));
        const long connect_ms = static_cast<long>(timeouts.connect.count());
        lib().curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // Keeps libcurl from using signals for its time-outs, which does not work with requests on
        // several threads.
        lib().curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        lib().curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
        lib().curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
        lib().curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        // An empty string turns proxies off, including those named in environment variables.
        lib().curl_easy_setopt(curl, CURLOPT_PROXY, "");
        // libcurl copies string options, so the temporary may die at the end of the statement. The
        // POST body below is the exception.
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
        // libcurl may send a request again by itself when a reused connection turns out to be
        // closed. A new connection avoids that repeat.
        if (request.at_most_once) lib().curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        if (request.cancel) {
            // The progress callback runs only during a transfer, so a flag set earlier, or between
            // two redirects, is caught here.
            if (request.cancel->load()) return fail(Error::http(url + ": cancelled"));
            lib().curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            lib().curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
            lib().curl_easy_setopt(curl, CURLOPT_XFERINFODATA,
                                   const_cast<std::atomic<bool>*>(request.cancel));
        }

        if (method == "GET") {
            lib().curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        } else {
            // Other methods keep their own name in the request line; with a body they also take
            // the POST path below, which is what makes libcurl send the data.
            if (method != "POST") {
                lib().curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
            }
            if (body || method == "POST") {
                lib().curl_easy_setopt(curl, CURLOPT_POST, 1L);
                lib().curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                       static_cast<curl_off_t>(body ? body->size() : 0));
                // libcurl keeps this pointer without copying, so the body must outlive the
                // transfer. A POST without a body passes "" and size 0; a null pointer would make
                // libcurl ask a read callback for data.
                lib().curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
            }
        }

        const auto started = std::chrono::steady_clock::now();
        const CURLcode code = lib().curl_easy_perform(curl);
        const auto finished = std::chrono::steady_clock::now();
        // The handle outlives this call, while `detail` and `list` do not, so it must not keep
        // pointers to them.
        lib().curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
        lib().curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        // Tested before `code`, because stopping in `on_body` also makes the transfer fail and
        // would otherwise be reported as a plain write error. A body has come back, so the request
        // did arrive.
        if (transfer.too_large) {
            if (may_have_arrived) *may_have_arrived = true;
            return fail(
                Error::io(fmt::format("{}: response body longer than {} bytes", url, kBodyLimit)));
        }
        if (code != CURLE_OK) {
            if (may_have_arrived) *may_have_arrived = !failed_before_sending(code, curl);
            if (stage) *stage = failed_stage(code, curl);
            if (code == CURLE_ABORTED_BY_CALLBACK) {
                return fail(Error::http(url + ": cancelled"));
            }
            if (code == CURLE_OPERATION_TIMEDOUT) {
                // Names the limit for the whole request, not the time that was left for this pass.
                return fail(Error::http(
                    fmt::format("{}: timed out after {}", url, seconds_text(timeouts.request))));
            }
            const std::string_view kind = lib().curl_easy_strerror(code);
            return fail(Error::http(detail[0] ? fmt::format("{}: {}: {}", url, kind, detail)
                                              : fmt::format("{}: {}", url, kind)));
        }
        lib().curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
        curl_off_t pretransfer_us = 0;
        lib().curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
        // The moment the request could start to go out: start plus the pre-transfer time, so 80000
        // µs means 80 ms after `started`. The bounds keep it between `started` and `finished`.
        transfer.response.sent_at = std::min(
            finished, started + std::chrono::microseconds(std::max<curl_off_t>(0, pretransfer_us)));
        transfer.response.answered_at = finished;
        // Gathered over all passes, so cookies set by a redirect answer reach the caller along
        // with those of the final one.
        for (auto& cookie : transfer.response.set_cookies) set_cookies.push_back(std::move(cookie));

        char* location = nullptr;
        if (is_redirect(transfer.response.status)) {
            lib().curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        }
        // A redirect status without a target leaves `location` null, and the answer is returned as
        // the final one.
        if (location != nullptr) {
            // Copied because libcurl owns the text behind `location` and the next pass resets the
            // handle.
            const std::string target = location;
            if (!origin || url_origin(target) != origin) {
                return fail(
                    Error::http(fmt::format("{}: redirect refused: it points to {}, outside {}",
                                            url, target, origin.value_or(request.url))));
            }
            // `redirects` counts those already followed: five are followed, and a sixth is an
            // error.
            if (redirects >= kMaxRedirects) {
                return fail(Error::http(fmt::format("{}: too many redirects", request.url)));
            }
            // As browsers do: 303, and 301 or 302 after a POST, go on with a GET.
            const long status = transfer.response.status;
            // 307 and 308 repeat the method and body, as do 301 and 302 after a method other than
            // POST, such as PUT.
            if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
                method = "GET";
                body = nullptr;
            }
            url = target;
            continue;
        }

        char* effective = nullptr;
        lib().curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        transfer.response.url = effective ? effective : url;
        transfer.response.set_cookies = std::move(set_cookies);
        // The explicit move is needed: a member of a local object is not moved by a plain return.
        return std::move(transfer.response);
    }
}

// A body that is not valid UTF-8 is left out, so the error text itself stays valid.
Error status_error(const HttpResponse& response) {
    const std::string body = diag::is_valid_utf8(response.body) ? response.body : std::string();
    return Error::http(fmt::format("HTTP {} from {}: {}", response.status, response.url, body));
}

// Unlike `status_error`, this leaves out the body, and it names the first address only when a
// redirect changed it.
std::string status_description(const HttpResponse& response, std::string_view request_url) {
    std::string text = fmt::format("{}: status code {}", response.url, response.status);
    if (response.url != request_url) text += fmt::format(" (redirected from {})", request_url);
    return text;
}

// Takes the response as an rvalue because the body is moved out, not copied; on the error path it
// is left untouched.
Result<std::string> body_text(HttpResponse&& response) {
    if (!diag::is_valid_utf8(response.body)) {
        return fail(Error::io(fmt::format("{}: response body is not valid UTF-8", response.url)));
    }
    return std::move(response.body);
}

}  // namespace brevalto::dxtrade
