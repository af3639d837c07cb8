// The POSIX console: termios raw mode, the alternate screen, SIGWINCH and reading input.
#include "brevalto/term/posix_console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace brevalto::term {

namespace {

// Alternate screen, hidden cursor, bracketed paste, kitty keyboard "disambiguate" mode.
constexpr std::string_view enter_sequence = "\x1b[?1049h\x1b[?25l\x1b[?2004h\x1b[>1u";
// The reverse, in reverse order, with the default colours.
constexpr std::string_view leave_sequence = "\x1b[<u\x1b[?2004l\x1b[0m\x1b[?25h\x1b[?1049l";

// What restore() needs, in static storage: it may run in a signal handler. `saved` is written
// before `active` is set and only read by whoever clears `active`.
struct Saved {
    termios original{};
    int input_fd = -1;
    int output_fd = -1;
};
Saved saved;
std::atomic<bool> active{false};
std::atomic<bool> resized{false};
// The self-pipe the SIGWINCH handler writes to, so that a waiting poll(2) wakes up.
std::atomic<int> wake_read{-1};
std::atomic<int> wake_write{-1};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

std::error_code last_error() {
    return {errno, std::system_category()};
}

// write(2) until done; only async-signal-safe calls. Returns 0 or the errno of the failure.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, 100);
        } else if (n < 0 && errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Undoes raw mode, then the screen settings; async-signal-safe. Returns 0 or the first errno.
int undo_terminal() noexcept {
    if (!active.exchange(false)) return 0;
    const int saved_errno = errno;
    int err = 0;
    if (::tcsetattr(saved.input_fd, TCSANOW, &saved.original) != 0) err = errno;
    if (const int w = write_all(saved.output_fd, leave_sequence); w != 0 && err == 0) err = w;
    errno = saved_errno;
    return err;
}

void on_winch(int /*signal*/) {
    const int saved_errno = errno;
    resized.store(true);
    if (const int fd = wake_write.load(); fd >= 0) {
        const char byte = 1;
        (void)!::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

void close_wake_pipe() {
    if (const int fd = wake_write.exchange(-1); fd >= 0) ::close(fd);
    if (const int fd = wake_read.exchange(-1); fd >= 0) ::close(fd);
}

}  // namespace

std::expected<void, std::error_code> PosixConsole::enter() {
    if (entered_) return {};
    if (active.load())
        return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
    termios original{};
    if (::tcgetattr(options_.input_fd, &original) != 0) return std::unexpected(last_error());
    termios raw = original;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    saved = {original, options_.input_fd, options_.output_fd};
    if (::tcsetattr(options_.input_fd, TCSANOW, &raw) != 0) return std::unexpected(last_error());
    active.store(true);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        const auto err = last_error();
        undo_terminal();
        return std::unexpected(err);
    }
    wake_read.store(fds[0]);
    wake_write.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, &previous_winch_);
    entered_ = true;

    if (const int w = write_all(options_.output_fd, enter_sequence); w != 0) {
        (void)leave();
        return std::unexpected(std::error_code(w, std::system_category()));
    }
    decoder_ = KeyDecoder{};
    resized.store(false);
    return {};
}

std::expected<void, std::error_code> PosixConsole::leave() {
    if (!entered_) return {};
    entered_ = false;
    const int err = undo_terminal();
    ::sigaction(SIGWINCH, &previous_winch_, nullptr);
    close_wake_pipe();
    if (err != 0) return std::unexpected(std::error_code(err, std::system_category()));
    return {};
}

void PosixConsole::restore() noexcept {
    (void)undo_terminal();
}

std::expected<Rect, std::error_code> PosixConsole::area() {
    winsize ws{};
    if (::ioctl(options_.output_fd, TIOCGWINSZ, &ws) != 0) return std::unexpected(last_error());
    return Rect(0, 0, ws.ws_col, ws.ws_row);
}

std::expected<void, std::error_code> PosixConsole::write(std::string_view bytes) {
    if (const int w = write_all(options_.output_fd, bytes); w != 0) {
        return std::unexpected(std::error_code(w, std::system_category()));
    }
    return {};
}

bool PosixConsole::take_resize() {
    return resized.exchange(false);
}

std::expected<std::optional<Event>, std::error_code> PosixConsole::poll_event(
    std::chrono::milliseconds timeout) {
    auto woke = wait(timeout, {});
    if (!woke) return std::unexpected(woke.error());
    return std::move(woke->event);
}

std::expected<Wake, std::error_code> PosixConsole::wait(std::chrono::milliseconds timeout,
                                                        std::span<const int> extra) {
    using Clock = std::chrono::steady_clock;
    // Saturated: a huge timeout must not overflow the clock's arithmetic.
    const auto deadline = Clock::now() + std::min(timeout, std::chrono::milliseconds(86'400'000));
    for (;;) {
        if (auto e = decoder_.next_event()) return Wake{std::move(e), false};
        auto now = Clock::now();
        if (decoder_.in_paste() && now - last_input_ >= options_.paste_timeout) {
            decoder_.abandon_paste();
            continue;
        }
        // A lone Esc or a cut-off sequence is settled once no byte followed in time; the rest
        // of a begun sequence is given much longer.
        const auto settle_after =
            decoder_.awaits_sequence() ? options_.sequence_timeout : options_.escape_timeout;
        if (decoder_.has_pending() && now - last_input_ >= settle_after) {
            decoder_.flush_timeout();
            if (auto e = decoder_.next_event()) return Wake{std::move(e), false};
        }
        auto wait = std::max(deadline - now, Clock::duration::zero());
        if (decoder_.has_pending()) {
            wait =
                std::min(wait, std::max(last_input_ + settle_after - now, Clock::duration::zero()));
        }
        if (decoder_.in_paste()) {
            wait = std::min(wait, std::max(last_input_ + options_.paste_timeout - now,
                                           Clock::duration::zero()));
        }
        // Input, the size-change pipe (when entered), then the caller's descriptors.
        fds_.clear();
        fds_.push_back({options_.input_fd, POLLIN, 0});
        const int winch = wake_read.load();
        fds_.push_back({winch, POLLIN, 0});  // a negative descriptor is skipped by poll(2)
        for (const int fd : extra) fds_.push_back({fd, POLLIN, 0});
        const int r =
            ::poll(fds_.data(), fds_.size(),
                   static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
        if (r < 0 && errno != EINTR) return std::unexpected(last_error());
        const bool extra_ready =
            r > 0 && std::any_of(fds_.begin() + 2, fds_.end(),
                                 [](const pollfd& p) { return p.revents != 0; });
        if (r > 0 && winch >= 0 && (fds_[1].revents & POLLIN) != 0) {
            char drain[64];
            while (::read(winch, drain, sizeof drain) > 0) {
            }
            auto a = area();
            if (!a) return std::unexpected(a.error());
            return Wake{Event{ResizeEvent{a->width, a->height}}, extra_ready};
        }
        if (r > 0 && fds_[0].revents != 0) {
            char buf[4096];
            const ssize_t n = ::read(options_.input_fd, buf, sizeof buf);
            if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
            if (n < 0 && errno != EINTR && errno != EAGAIN) return std::unexpected(last_error());
            if (n > 0) {
                last_input_ = Clock::now();
                decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
                // A key that came with the extra readiness is answered in the same return.
                if (auto e = decoder_.next_event()) return Wake{std::move(e), extra_ready};
            }
        }
        if (extra_ready) return Wake{std::nullopt, true};
        if (Clock::now() >= deadline) return Wake{};
    }
}

}  // namespace brevalto::term
