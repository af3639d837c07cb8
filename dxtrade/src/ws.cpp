// `PushSocket`, the program's side of the WebSocket module.
//
// Beast and OpenSSL live in libbrevalto_dxtrade_ws.so (ws_beast.cpp), loaded here when the first
// push channel opens: loading and relocating OpenSSL at program start would hold up the first
// frame. Every executable that links this library carries the module's folder in its run path
// (dxtrade/CMakeLists.txt); the installed program, its private folder relative to $ORIGIN.
#include "ws.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "session_text.hpp"
#include "ws_module.hpp"

namespace brevalto::dxtrade {

namespace {

// The folders the loader searches for the executable's own libraries (LD_LIBRARY_PATH, its run
// path with $ORIGIN expanded, the system folders). dlopen would search them itself, but the
// sanitizers' runtimes intercept it and call it from their own library, whose run path is not
// ours; so the file is looked up here and opened by its full path.
std::vector<std::string> executable_search_path() {
    std::vector<std::string> dirs;
    void* self = ::dlopen(nullptr, RTLD_LAZY);
    if (self == nullptr) return dirs;
    const std::unique_ptr<void, int (*)(void*)> closed(self, ::dlclose);
    Dl_serinfo size{};
    if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0 || size.dls_size < sizeof(Dl_serinfo)) {
        return dirs;
    }
    // Dl_serinfo is followed by its strings; keep the buffer aligned for it.
    std::vector<Dl_serinfo> storage(size.dls_size / sizeof(Dl_serinfo) + 1);
    Dl_serinfo* info = storage.data();
    *info = size;
    if (::dlinfo(self, RTLD_DI_SERINFOSIZE, info) != 0 ||
        ::dlinfo(self, RTLD_DI_SERINFO, info) != 0) {
        return dirs;
    }
    for (unsigned i = 0; i < info->dls_cnt; ++i) {
        if (info->dls_serpath[i].dls_name != nullptr && *info->dls_serpath[i].dls_name != '\0') {
            dirs.emplace_back(info->dls_serpath[i].dls_name);
        }
    }
    return dirs;
}

void* open_library(const char* file) {
    if (std::string_view(file).find('/') == std::string_view::npos) {
        for (const std::string& dir : executable_search_path()) {
            const std::string path = dir + "/" + file;
            if (::access(path.c_str(), F_OK) == 0)
                return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
    }
    // Not in those folders: the loader's own search (its cache), and its error text.
    return ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

Result<const WsModuleApi*> load_ws_module(const char* file) {
    auto failed = [&](std::string_view why) {
        return fail(Error::websocket(
            fmt::format("the WebSocket module {} could not be loaded: {}", file, why)));
    };
    // Kept for the life of the process: the sockets it makes run its code.
    void* library = open_library(file);
    if (library == nullptr) {
        const char* why = ::dlerror();
        return failed(why != nullptr ? why : "unknown");
    }
    void* entry = ::dlsym(library, kWsModuleEntry);
    if (entry == nullptr) {
        const char* why = ::dlerror();
        return failed(why != nullptr ? why : fmt::format("it lacks {}", kWsModuleEntry));
    }
    using Entry = const WsModuleApi* (*)();
    const WsModuleApi* api = reinterpret_cast<Entry>(entry)();
    if (api == nullptr || api->version != kWsModuleVersion || api->open == nullptr) {
        return failed(fmt::format("it has interface version {}, this program needs {}",
                                  api != nullptr ? api->version : 0, kWsModuleVersion));
    }
    return api;
}

struct PushSocket::Impl {
    std::unique_ptr<WsConnection> connection;
};

PushSocket::PushSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PushSocket::~PushSocket() = default;

Result<std::unique_ptr<PushSocket>> PushSocket::open(std::string_view base_url,
                                                     std::string_view cookie_header,
                                                     std::chrono::milliseconds timeout) {
    static const Result<const WsModuleApi*> module = load_ws_module(kWsModuleFile);
    if (!module) return fail(module.error());
    try {
        auto connection = (*module)->open(push_channel_url(base_url), url_host(base_url),
                                          cookie_header, base_url, timeout);
        if (!connection) return fail(std::move(connection.error()));
        return std::unique_ptr<PushSocket>(
            new PushSocket(std::make_unique<Impl>(Impl{std::move(*connection)})));
    } catch (const std::exception& e) {
        return fail(Error::websocket(e.what()));
    }
}

WsRead PushSocket::read(Clock::time_point deadline) {
    return impl_->connection->read(deadline);
}

Result<void> PushSocket::send_text(std::string_view text, std::chrono::milliseconds timeout) {
    return impl_->connection->send_text(text, timeout);
}

void PushSocket::close(std::chrono::milliseconds timeout) {
    impl_->connection->close(timeout);
}

void PushSocket::interrupt() {
    impl_->connection->interrupt();
}

}  // namespace brevalto::dxtrade
