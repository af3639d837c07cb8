#include "brevalto/wake_up.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace brevalto {

Result<std::shared_ptr<WakeUp>> WakeUp::create() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return fail(Error::io(std::string("eventfd: ") + std::strerror(errno)));
    return std::shared_ptr<WakeUp>(new WakeUp(fd));
}

WakeUp::~WakeUp() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeUp::signal() const noexcept {
    const std::uint64_t one = 1;
    // EAGAIN only when the counter is near 2^64: it is readable then anyway.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WakeUp::clear() const noexcept {
    (void)take_count();
}

std::uint64_t WakeUp::take_count() const noexcept {
    std::uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0) {
        if (errno != EINTR) return 0;
    }
    return count;
}

}  // namespace brevalto
