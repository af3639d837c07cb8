// Tests of the POSIX console in a pseudo-terminal: raw mode and screen set-up and restore,
// reading keys, the Esc time-out, size changes and drawing.
#include "brevalto/term/posix_console.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "brevalto/term/terminal.hpp"

namespace brevalto::term {
namespace {

using namespace std::chrono_literals;

class Pty : public ::testing::Test {
  protected:
    void SetUp() override {
        winsize ws{24, 80, 0, 0};
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    }
    void TearDown() override {
        if (master >= 0) ::close(master);
        ::close(slave);
    }
    // Reads what the program wrote until `needle` shows up (or nothing more comes for a while).
    std::string read_until(std::string_view needle) {
        while (seen.find(needle) == std::string::npos) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            char buf[512];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return seen;
    }
    void type(std::string_view bytes) const {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    Event next(PosixConsole& c) const {
        auto e = c.poll_event(5s);
        EXPECT_TRUE(e.has_value() && e->has_value());
        return e && *e ? **e : Event{};
    }
    bool canonical() const {
        termios t{};
        ::tcgetattr(slave, &t);
        return (t.c_lflag & ICANON) != 0;
    }

    int master = -1;
    int slave = -1;
    std::string seen;
};

TEST_F(Pty, EntersReadsDrawsAndRestores) {
    ASSERT_TRUE(canonical());
    {
        PosixConsole console({.input_fd = slave,
                              .output_fd = slave,
                              .escape_timeout = 20ms,
                              .paste_timeout = 200ms});
        ASSERT_TRUE(console.enter());
        EXPECT_FALSE(canonical());
        EXPECT_NE(read_until("\x1b[>1u").find("\x1b[?1049h\x1b[?25l"), std::string::npos);
        EXPECT_EQ(console.area().value(), Rect(0, 0, 80, 24));

        // A second console cannot take over the terminal.
        PosixConsole other({.input_fd = slave, .output_fd = slave});
        EXPECT_EQ(other.enter().error(), std::errc::device_or_resource_busy);

        type("\x1b[1;5Aq");
        EXPECT_EQ(next(console), Event{KeyEvent::key(KeyCode::Up, {.ctrl = true})});
        EXPECT_EQ(next(console), Event{KeyEvent::character('q')});
        // A lone Esc arrives once nothing followed it.
        type("\x1b");
        EXPECT_EQ(next(console), Event{KeyEvent::key(KeyCode::Esc)});
        EXPECT_EQ(console.poll_event(0ms).value(), std::nullopt);
        // A paste whose end marker never comes ends after a while of silence, as text.
        type("\x1b[200~half a paste");
        EXPECT_EQ(next(console), Event{PasteEvent{"half a paste"}});
        type("q");
        EXPECT_EQ(next(console), Event{KeyEvent::character('q')});
        // A wait far beyond any clock's range returns when input comes.
        type("x");
        EXPECT_EQ(console.poll_event(std::chrono::milliseconds::max()).value(),
                  Event{KeyEvent::character('x')});

        winsize ws{30, 100, 0, 0};
        ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
        std::raise(SIGWINCH);
        EXPECT_EQ(next(console), (Event{ResizeEvent{100, 30}}));
        EXPECT_TRUE(console.take_resize());
        EXPECT_FALSE(console.take_resize());

        Terminal term(console);
        ASSERT_TRUE(term.draw([](Buffer& b) { b.set_string(97, 29, "end", {}); }));
        EXPECT_NE(read_until("end").find("\x1b[30;98Hend"), std::string::npos);
    }  // the destructor leaves the console
    EXPECT_TRUE(canonical());
    EXPECT_NE(read_until("\x1b[?1049l").find("\x1b[<u"), std::string::npos);
}

// Right (Esc [ C) cut in two by a slow link: the rest is waited for well beyond the Esc wait,
// and once given up on, the rest that comes later is no key (it would be the letter C).
TEST_F(Pty, ASequenceCutInTwoIsWaitedForThenDropped) {
    {
        PosixConsole console({.input_fd = slave,
                              .output_fd = slave,
                              .escape_timeout = 20ms,
                              .sequence_timeout = 60s});
        ASSERT_TRUE(console.enter());
        type("\x1b[");
        EXPECT_EQ(console.poll_event(200ms).value(), std::nullopt);  // far past the Esc wait
        type("C");
        EXPECT_EQ(next(console), Event{KeyEvent::key(KeyCode::Right)});
    }
    PosixConsole console(
        {.input_fd = slave, .output_fd = slave, .escape_timeout = 20ms, .sequence_timeout = 50ms});
    ASSERT_TRUE(console.enter());
    type("\x1b[1;");
    EXPECT_EQ(console.poll_event(300ms).value(), std::nullopt);  // given up, nothing to read
    type("2Cq");
    EXPECT_EQ(next(console), Event{KeyEvent::character('q')});
}

TEST_F(Pty, RestoreIsOnceAndEndOfInputIsAnError) {
    PosixConsole console({.input_fd = slave, .output_fd = slave});
    ASSERT_TRUE(console.enter());
    PosixConsole::restore();  // as a signal handler would
    EXPECT_TRUE(canonical());
    const std::size_t restored = read_until("\x1b[?1049l").size();
    // Neither a second restore nor leaving writes anything more.
    PosixConsole::restore();
    EXPECT_TRUE(console.leave());
    ASSERT_EQ(::write(slave, "|", 1), 1);
    EXPECT_EQ(read_until("|").substr(restored), "|");

    ASSERT_TRUE(console.enter());
    ::close(master);
    master = -1;
    EXPECT_FALSE(console.poll_event(5s).has_value());
}

// The wait on input and the caller's descriptors: a readable descriptor ends it without an
// event; a key that is ready with it comes in the same return; input alone says nothing of them.
TEST_F(Pty, WaitEndsOnAnExtraDescriptorOrInput) {
    PosixConsole console({.input_fd = slave, .output_fd = slave, .escape_timeout = 20ms});
    ASSERT_TRUE(console.enter());
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int extra[] = {pipe_fds[0]};
    EXPECT_EQ(console.wait(0ms, extra).value(), Wake{});
    ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
    EXPECT_EQ(console.wait(std::chrono::milliseconds::max(), extra).value(),
              (Wake{std::nullopt, true}));
    type("q");
    EXPECT_EQ(console.wait(5s, extra).value(), (Wake{KeyEvent::character('q'), true}));
    char drained = 0;
    ASSERT_EQ(::read(pipe_fds[0], &drained, 1), 1);
    type("w");
    EXPECT_EQ(console.wait(5s, extra).value(), (Wake{KeyEvent::character('w'), false}));
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace brevalto::term
