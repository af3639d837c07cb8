// The boundary between the program and the WebSocket module (libbrevalto_dxtrade_ws.so).
//
// Beast and OpenSSL live in the module, which `PushSocket` loads with dlopen when the first push
// channel opens, so the program does not load OpenSSL at start. The module exports one C
// function that returns its table; everything else crosses as these types. Both sides are built
// by the same compiler in the same build, and the table's version guards against a stale file.
// Nothing throws across: the module catches at its edge and answers with values.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "brevalto/error.hpp"
#include "ws.hpp"

namespace brevalto::dxtrade {

// The file the program loads, found through the executable's run path.
inline constexpr const char* kWsModuleFile = "libbrevalto_dxtrade_ws.so";
// The module's one exported symbol: `const WsModuleApi* brevalto_dxtrade_ws_module()`.
inline constexpr const char* kWsModuleEntry = "brevalto_dxtrade_ws_module";
// Raised whenever a type or function below changes.
inline constexpr int kWsModuleVersion = 2;

// One open WebSocket; the module's object, destroyed through this interface.
class WsConnection {
  public:
    virtual ~WsConnection() = default;
    WsConnection() = default;
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    virtual WsRead read(Clock::time_point deadline) noexcept = 0;
    virtual Result<void> send_text(std::string_view text,
                                   std::chrono::milliseconds timeout) noexcept = 0;
    virtual void close(std::chrono::milliseconds timeout) noexcept = 0;
    // May be called from any thread: ends the read under way, or the next one, at once.
    virtual void interrupt() noexcept = 0;
};

struct WsModuleApi {
    int version = 0;
    // Connects to `url` (ws, wss, http or https) within `timeout`, following redirects; the
    // upgrade carries `host_header`, `cookie_header` and `origin`.
    Result<std::unique_ptr<WsConnection>> (*open)(
        std::string_view url, std::string_view host_header, std::string_view cookie_header,
        std::string_view origin, std::chrono::milliseconds timeout) noexcept = nullptr;
};

// Loads `file` (a name searched like a library's, or a path) and checks its table. Failing is the
// WebSocket error "the WebSocket module <file> could not be loaded: <why>". The module stays
// loaded for the life of the process. `PushSocket::open` loads `kWsModuleFile` once.
Result<const WsModuleApi*> load_ws_module(const char* file);

}  // namespace brevalto::dxtrade
