// The diagnostic stream on standard error.
#include "brevalto/diag.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <pthread.h>
#include <unistd.h>

namespace brevalto::diag {

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
                              (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

namespace {

bool read_switch() {
    const char* value = std::getenv("BREVALTO_DEBUG");
    return value != nullptr && is_valid_utf8(value);
}

std::mutex& stream_lock() {
    static std::mutex lock;
    return lock;
}

// Writes all of `data` to standard error; a closed pipe must not kill the process, so SIGPIPE
// is blocked for this thread and a signal raised by the write is taken back.
void write_all(const std::string& data) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    std::size_t done = 0;
    bool broken_pipe = false;
    while (done < data.size()) {
        const ssize_t n = ::write(STDERR_FILENO, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            broken_pipe = errno == EPIPE;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (broken_pipe && !was_pending) {
        const timespec no_wait{0, 0};
        sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

bool debug_enabled() {
    static const bool enabled = read_switch();
    return enabled;
}

void write_line(std::string_view text) {
    std::string data;
    data.reserve(text.size() + 1);
    data.append(text);
    data.push_back('\n');
    std::lock_guard lock(stream_lock());
    write_all(data);
}

}  // namespace brevalto::diag
