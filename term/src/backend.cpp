// The default wait of a backend without an input descriptor: input in short slices, the caller's
// descriptors looked at between them.
#include "brevalto/term/backend.hpp"

#include <poll.h>

#include <algorithm>
#include <vector>

namespace brevalto::term {

namespace {

bool any_readable(std::span<const int> fds) {
    if (fds.empty()) return false;
    std::vector<pollfd> polled;
    polled.reserve(fds.size());
    for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
    return ::poll(polled.data(), polled.size(), 0) > 0;
}

}  // namespace

std::expected<Wake, std::error_code> Backend::wait(std::chrono::milliseconds timeout,
                                                   std::span<const int> extra) {
    if (any_readable(extra)) {
        auto event = poll_event(std::chrono::milliseconds(0));
        if (!event) return std::unexpected(event.error());
        return Wake{std::move(*event), true};
    }
    const auto slice = extra.empty() ? timeout : std::min(timeout, std::chrono::milliseconds(5));
    auto event = poll_event(slice);
    if (!event) return std::unexpected(event.error());
    return Wake{std::move(*event), any_readable(extra)};
}

}  // namespace brevalto::term
