// The socket under a connection: connecting with a deadline, keep-alive and send limits, sending
// whole messages, and reading the handshake answer before the reader thread exists.
#include "socket.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "brevalto/tws/stream.hpp"

namespace brevalto::tws::detail {

namespace {

// This strerror_r returns a char* that may point at a static string instead of into buffer, so the
// returned pointer is what counts. The std::string copies the text before buffer goes away.
std::string errno_text(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative timeout would make poll() wait forever, so a passed deadline becomes 0. The cap
    // keeps the cast to int from overflowing: 1 << 30 ms is about 12 days. Less than a whole
    // millisecond left also counts as 0.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

Result<int> open_socket(const std::string& host, int port, std::chrono::milliseconds timeout) {
    if (port < 1 || port > 65535) {
        return fail(ErrorKind::Usage, fmt::format("the port {} is not between 1 and 65535", port));
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return fail(ErrorKind::Connect,
                    fmt::format("cannot resolve the host {}: {}", host, ::gai_strerror(rc)));
    }
    // One deadline is shared by every address tried: with 5 s, an address refused after 1 s leaves
    // about 4 s for the others.
    const auto deadline = Clock::now() + timeout;
    std::string last_error = "no address to connect to";
    int connected = -1;
    bool timed_out = false;
    for (addrinfo* ai = found; ai != nullptr && connected < 0; ai = ai->ai_next) {
        // Non-blocking, so that connect() returns at once with EINPROGRESS and the poll() below
        // can bound the wait; the flag is cleared again once connected.
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                ai->ai_protocol);
        if (fd < 0) {
            last_error = errno_text(errno);
            continue;
        }
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        int error = rc == 0 ? 0 : errno;
        if (rc != 0 && error == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready = 0;
            do {
                ready = ::poll(&p, 1, remaining_ms(deadline));
            } while (ready < 0 && errno == EINTR);
            // The shared deadline is used up, so the remaining addresses are not tried.
            if (ready == 0) {
                timed_out = true;
                ::close(fd);
                break;
            }
            socklen_t length = sizeof error;
            // Writable only means that the attempt has ended, not that it succeeded. SO_ERROR
            // overwrites the EINPROGRESS in error with the outcome: 0 when connected, or for
            // example ECONNREFUSED. If poll() or getsockopt() itself failed, errno holds the
            // reason.
            if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
        }
        if (error != 0) {
            last_error = errno_text(error);
            ::close(fd);
            continue;
        }
        connected = fd;
    }
    ::freeaddrinfo(found);
    if (connected < 0) {
        // A timeout outranks the errors of earlier addresses; otherwise the last address's error
        // is reported.
        if (timed_out) {
            return fail(ErrorKind::Connect, fmt::format("timed out after {} connecting to {}:{}",
                                                        describe_duration(timeout), host, port));
        }
        return fail(ErrorKind::Connect, last_error);
    }
    // Blocking from here on: the reader blocks in recv until data, EOF or shutdown; a send that
    // the gateway does not take within the timeout fails.
    const int flags = ::fcntl(connected, F_GETFL);
    ::fcntl(connected, F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A peer that vanished without a word (a machine asleep, a VPN gone) is found by the kernel:
    // probes after 10 s of silence, every 5 s, three unanswered ones end the connection.
    const int idle = 10, interval = 5, probes = 3;
    ::setsockopt(connected, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(connected, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(connected, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(connected, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    timeval send_timeout{};
    // Split into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000. The kernel
    // reads an all-zero timeval as no limit.
    send_timeout.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    send_timeout.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(connected, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    // The descriptor now belongs to the caller, who has to close it.
    return connected;
}

// The waiting limit is the SO_SNDTIMEO set in open_socket; timeout here only words the error.
// After a failure part of bytes may already have gone out, so sending the message again on the
// same socket would break the framing.
Result<void> send_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send() may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a write to
        // a closed connection into an EPIPE error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // On a blocking socket this means that SO_SNDTIMEO ran out.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return fail(ErrorKind::Timeout, fmt::format("timed out after {} sending to the gateway",
                                                        describe_duration(timeout)));
        }
        return fail(ErrorKind::ConnectionLost, kConnectionReset);
    }
    return {};
}

// Reads until one whole message is there; used for the handshake answer, before the reader
// thread exists.
Result<Fields> read_message(int fd, FrameDecoder& decoder, Clock::time_point deadline,
                            std::chrono::milliseconds timeout) {
    char buffer[4096];
    while (true) {
        // The decoder is asked before the socket, because bytes fed earlier may already complete a
        // message and waiting for more could then time out needlessly. An error ends the
        // handshake, an empty result means more bytes are needed.
        auto next = decoder.next();
        if (!next) return fail(ErrorKind::Handshake, next.error().text);
        if (*next) return std::move(**next);
        pollfd p{fd, POLLIN, 0};
        // The wait is measured against a fixed deadline, so an answer trickling in byte by byte
        // does not extend it.
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            return fail(ErrorKind::Handshake,
                        fmt::format("timed out after {} waiting for the gateway's handshake answer",
                                    describe_duration(timeout)));
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // 0 is an orderly close by the peer; before a whole message has arrived it is as final as
        // an error.
        if (n <= 0) {
            return fail(ErrorKind::Handshake, kConnectionReset + " during the handshake");
        }
        // One recv() can bring bytes beyond the first message. They go into the caller's decoder
        // too, so later reading has to continue with that same decoder.
        decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
}

}  // namespace brevalto::tws::detail
