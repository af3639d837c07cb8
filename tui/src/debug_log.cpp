// The debug log slot.
#include "debug_log.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "brevalto/config.hpp"

namespace brevalto::tui {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct Slot {
    std::mutex mutex;
    std::unique_ptr<std::FILE, FileCloser> file;
};

Slot& slot() {
    static Slot s;
    return s;
}

}  // namespace

void open_debug_log(std::string_view path) {
    std::string resolved(path);
    if (path.starts_with("~/")) resolved = fmt::format("{}/{}", home_folder(), path.substr(2));
    std::error_code ignored;
    const auto parent = std::filesystem::path(resolved).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    std::FILE* file = std::fopen(resolved.c_str(), "a");
    if (file == nullptr) return;
    std::lock_guard lock(slot().mutex);
    slot().file.reset(file);
}

void debug_log_line(std::string_view text) {
    std::lock_guard lock(slot().mutex);
    if (!slot().file) return;
    std::fwrite(text.data(), 1, text.size(), slot().file.get());
    std::fputc('\n', slot().file.get());
    std::fflush(slot().file.get());
}

}  // namespace brevalto::tui
