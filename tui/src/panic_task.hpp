// The panic key's worker as the application record holds it: the thread and what it reports.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "brevalto/owned_thread.hpp"

namespace brevalto::tui {

// Written by the worker, read by the loop.
struct PanicProgress {
    mutable std::mutex mutex;
    std::string text;
};

struct PanicTask {
    OwnedThread thread;
    std::shared_ptr<PanicProgress> progress;
    std::string shown;  // the progress text last put on the status line

    [[nodiscard]] bool running() const { return thread.joinable(); }
};

}  // namespace brevalto::tui
