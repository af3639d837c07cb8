// The panic key's worker as the application record holds it: the thread and what it reports.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brevalto/broker.hpp"
#include "brevalto/owned_thread.hpp"
#include "brevalto/wake_up.hpp"
#include "latency.hpp"

namespace brevalto::tui {

// A close the worker sent, with its moments, for the loop to record.
struct PanicClose {
    OrderTiming timing;
    std::string symbol;
};

// Written by the worker, read by the loop.
struct PanicProgress {
    mutable std::mutex mutex;
    std::string text;
    std::vector<PanicClose> closes;         // taken by the loop as it polls
    std::shared_ptr<const WakeUp> wake_up;  // signalled at each report
};

struct PanicTask {
    OwnedThread thread;
    std::shared_ptr<PanicProgress> progress;
    std::string shown;  // the progress text last put on the status line
    KeyMoment key;      // the key press that started it

    [[nodiscard]] bool running() const { return thread.joinable(); }
};

}  // namespace brevalto::tui
