// What the machine charges for the idle terminal's pattern of work with none of the terminal's
// own work in it: a loop thread waking from poll every 100 ms and writing a frame's worth of
// bytes (44) to its terminal, and a reader thread waiting in epoll for a 135-byte message every
// 100 ms on a loopback TCP connection and reading it (plus the read that finds the socket empty).
// The idle benchmark runs it in a pseudo-terminal and measures its "floor-loop" and "floor-reader"
// threads as it measures the program's loop and push reader; the sender thread stands in for the
// platform and is not counted. Runs until its terminal closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr auto kStep = std::chrono::milliseconds(100);

int fail(const char* what) {
    std::perror(what);
    return 1;
}

}  // namespace

int main() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        return fail("listen");

    // The platform's end of the connection.
    const int platform = socket(AF_INET, SOCK_STREAM, 0);
    if (platform < 0 || connect(platform, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("connect");
    const int conn = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    if (conn < 0) return fail("accept");

    std::thread sender([platform] {
        pthread_setname_np(pthread_self(), "floor-sender");
        std::array<char, 135> message{};
        message.fill('q');
        while (send(platform, message.data(), message.size(), MSG_NOSIGNAL) > 0)
            std::this_thread::sleep_for(kStep);
    });
    std::thread reader([conn] {
        pthread_setname_np(pthread_self(), "floor-reader");
        const int ep = epoll_create1(0);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLET;
        if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, conn, &event) != 0) return;
        std::array<char, 1536> buffer{};
        while (true) {
            const ssize_t n = recv(conn, buffer.data(), buffer.size(), 0);
            if (n > 0) continue;
            if (n == 0) return;
            epoll_wait(ep, &event, 1, 1000);
        }
    });

    pthread_setname_np(pthread_self(), "floor-loop");
    std::array<int, 2> quiet{};  // never readable: the loop wakes on its timeout
    std::array<char, 44> frame{};
    frame.fill('f');
    if (pipe(quiet.data()) == 0) {
        while (true) {
            pollfd wait{quiet[0], POLLIN, 0};
            poll(&wait, 1, static_cast<int>(kStep.count()));
            if (write(STDOUT_FILENO, frame.data(), frame.size()) < 0) break;
        }
    }
    // The terminal closed: both ends shut, the reader sees the end and the sender fails.
    shutdown(conn, SHUT_RDWR);
    shutdown(platform, SHUT_RDWR);
    reader.join();
    sender.join();
    return 0;
}
