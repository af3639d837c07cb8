// Test helpers about threads: a run that stops the test when it hangs, and this process's
// threads by name.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace brevalto::testing {

// Runs `fn` and gives its result; a row still running after `limit` has hung, which is a fault
// of its own: the test stops there and says which row it was.
template <class F>
auto bounded(const std::string& row, std::chrono::seconds limit, F fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    std::thread runner(std::move(task));
    if (result.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "row \"%s\" still runs after %lld s: it hangs\n", row.c_str(),
                     static_cast<long long>(limit.count()));
        std::abort();
    }
    runner.join();
    return result.get();
}

// Names of this process's threads that begin with `prefix`.
inline std::set<std::string> threads_named(std::string_view prefix) {
    std::set<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return names;
    while (auto* entry = ::readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name.starts_with(prefix)) names.insert(name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace brevalto::testing
