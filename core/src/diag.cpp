// The diagnostic stream on standard error.
#include "brevalto/diag.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <pthread.h>
#include <unistd.h>

namespace brevalto::diag {

// Writes diagnostic lines to standard error so that lines from several threads stay whole, control
// characters show up as text, and a broken pipe does not end the process. A line is escaped if
// needed and given its newline, then under one mutex it is either written at once or, between
// hold_output and release_output, kept in a bounded buffer. The UTF-8 check serves both the
// escaping and the debug switch.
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
        // A sequence cut off by the end of the text is malformed; this also keeps the loop below
        // within bounds.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: 0xC2 0x9B starts with 0x02 and becomes (0x02
            // << 6) | 0x1B = 0x9B.
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // A character must use its shortest form. 0xC0 0x80 decodes to 0, which is below 0x80, so
        // it is refused.
        const bool overlong =
            (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        // Surrogates are refused too: 0xED 0xA0 0x80 decodes to 0xD800.
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

namespace {

bool read_switch() {
    const char* value = std::getenv("BREVALTO_DEBUG");
    // An empty value still switches debugging on, and so does "0". A value that is not valid UTF-8
    // counts as unset.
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
    // A SIGPIPE that was pending before the write is not ours, so it must not be taken back below.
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
        // write may accept only part of the data; the loop goes on with the rest.
        done += static_cast<std::size_t>(n);
    }
    // The signal has to be consumed while it is still blocked, because restoring the mask would
    // deliver it. The zero timeout keeps this from waiting if none is pending.
    if (broken_pipe && !was_pending) {
        const timespec no_wait{0, 0};
        sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

struct Held {
    bool holding = false;
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    std::size_t dropped = 0;
};
// Both limits apply, so neither many short lines nor a few huge ones can grow the buffer without
// end.
constexpr std::size_t max_held_lines = 2000;
constexpr std::size_t max_held_bytes = std::size_t{1} << 20;

Held& held() {
    static Held h;
    return h;
}

// How many bytes the UTF-8 character at the start of `s` takes, or 0 when it is not well-formed.
std::size_t utf8_length(std::string_view s) {
    const auto c = static_cast<unsigned char>(s[0]);
    const std::size_t len = c < 0x80             ? 1
                            : (c & 0xE0) == 0xC0 ? 2
                            : (c & 0xF0) == 0xE0 ? 3
                            : (c & 0xF8) == 0xF0 ? 4
                                                 : 0;
    if (len == 0 || len > s.size() || !is_valid_utf8(s.substr(0, len))) return 0;
    return len;
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
            text.remove_prefix(1);
            continue;
        }
        const std::size_t len = utf8_length(text);
        // Only one byte is escaped before decoding resumes, so a valid character right after a bad
        // byte is kept.
        if (len == 0) {
            out += fmt::format("\\x{:02x}", c);
            text.remove_prefix(1);
            continue;
        }
        // U+0080..U+009F, the C1 controls, are 0xC2 0x80..0x9F in UTF-8.
        if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[1]));
        } else {
            out.append(text.substr(0, len));
        }
        text.remove_prefix(len);
    }
    return out;
}

namespace {

// Answers true for non-ASCII text as well, which escape_controls then copies unchanged where it is
// valid. Plain ASCII skips that work.
bool needs_escaping(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7f) return true;
    }
    return false;
}

}  // namespace

bool debug_enabled() {
    // Read once, so later changes to the environment have no effect in this process.
    static const bool enabled = read_switch();
    return enabled;
}

void write_line(std::string_view text) {
    // Escaping comes before the newline is added, otherwise the line's own ending would be
    // escaped. Both happen outside the lock.
    std::string data = needs_escaping(text) ? escape_controls(text) : std::string(text);
    data.push_back('\n');
    std::lock_guard lock(stream_lock());
    Held& h = held();
    if (!h.holding) {
        write_all(data);
    } else if (h.lines.size() < max_held_lines && h.bytes + data.size() <= max_held_bytes) {
        h.bytes += data.size();
        h.lines.push_back(std::move(data));
    } else {
        ++h.dropped;
    }
}

void hold_output() {
    std::lock_guard lock(stream_lock());
    held().holding = true;
}

void release_output() {
    std::lock_guard lock(stream_lock());
    Held& h = held();
    h.holding = false;
    std::string data;
    data.reserve(h.bytes);
    for (const auto& l : h.lines) data += l;
    if (h.dropped > 0) {
        data +=
            fmt::format("[diag] {} more lines were dropped while the screen was up\n", h.dropped);
    }
    // Clears the lines and counters, so the next hold starts empty. The write follows under the
    // same lock, so no newer line can overtake the held ones.
    h = Held{};
    write_all(data);
}

}  // namespace brevalto::diag
