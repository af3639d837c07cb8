// PosixConsole: the console of a POSIX terminal. enter() switches input to raw mode, then shows
// the alternate screen with the cursor hidden; leave() undoes both. Window size changes arrive
// through SIGWINCH. Input is read with poll(2) and decoded by a KeyDecoder.
//
// Besides the alternate screen, enter() turns on bracketed paste, so that pasted text arrives as
// one PasteEvent instead of as key presses that would act as commands, and pushes the kitty
// keyboard protocol's "disambiguate" mode (terminals without it ignore the request), in which Esc
// and Alt+key arrive as unambiguous sequences without waiting for the Esc time-out. Both are
// undone on the way out.
//
// Only one console can be entered at a time in a process: restore() must be callable from a
// fatal-signal or std::terminate handler, so what it needs lives in static storage.
#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "brevalto/term/backend.hpp"
#include "brevalto/term/key_decoder.hpp"

namespace brevalto::term {

class PosixConsole final : public Backend {
  public:
    struct Options {
        int input_fd = 0;
        int output_fd = 1;
        // How long after a lone Esc (or a cut UTF-8 character) to wait for more bytes.
        std::chrono::milliseconds escape_timeout{40};
        // How long to wait for the rest of an escape sequence once Esc [ or Esc O has come: over
        // a slow SSH link its bytes may be far apart, and then it is dropped, not read as keys.
        std::chrono::milliseconds sequence_timeout{500};
        // A bracketed paste whose end marker has not come after this long without input ends
        // there, so a lost marker cannot leave the keyboard dead.
        std::chrono::milliseconds paste_timeout{1000};
    };

    PosixConsole() : PosixConsole(Options{}) {}
    explicit PosixConsole(Options options) : options_(options) {}
    ~PosixConsole() override { (void)leave(); }
    PosixConsole(const PosixConsole&) = delete;
    PosixConsole& operator=(const PosixConsole&) = delete;

    // Raw input first, then the screen; if the screen cannot be set up, raw input is undone.
    std::expected<void, std::error_code> enter();
    // Raw input off, then back to the normal screen with the cursor shown. Does nothing when the
    // console is not entered.
    std::expected<void, std::error_code> leave();
    // Puts the terminal back as enter() found it, using only tcsetattr(3) and write(2), so it is
    // safe in a signal handler. Does nothing when no console is entered, or after the first call.
    static void restore() noexcept;

    std::expected<Rect, std::error_code> area() override;
    std::expected<void, std::error_code> write(std::string_view bytes) override;
    // Reads input as it comes and returns the first event. A size change is reported as a
    // ResizeEvent. The end of input is an error.
    std::expected<std::optional<Event>, std::error_code> poll_event(
        std::chrono::milliseconds timeout) override;
    // poll_event that also ends when one of `extra` is readable (one poll(2) on all of them).
    std::expected<Wake, std::error_code> wait(std::chrono::milliseconds timeout,
                                              std::span<const int> extra) override;
    bool take_resize() override;

  private:
    Options options_;
    KeyDecoder decoder_;
    bool entered_ = false;
    struct sigaction previous_winch_ {};
    std::chrono::steady_clock::time_point last_input_{};
    std::vector<pollfd> fds_;  // kept between waits: no allocation per wait
};

}  // namespace brevalto::term
