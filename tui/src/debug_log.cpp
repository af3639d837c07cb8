// The debug log slot.
#include "debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Missing folders on the way are made for the user alone (0700); existing ones are left alone.
void make_folders(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

void open_debug_log(std::string_view path) {
    std::string resolved(path);
    if (path.starts_with("~/")) resolved = fmt::format("{}/{}", home_folder(), path.substr(2));
    const auto parent = std::filesystem::path(resolved).parent_path();
    if (!parent.empty()) make_folders(parent);
    // The log names orders, accounts and the broker's answers: a new file is the user's alone
    // (0600), with no umask change, which would reach every thread. An existing file keeps the
    // mode the user gave it; the log says so once when others may read it.
    int fd = ::open(resolved.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool existed = fd < 0 && errno == EEXIST;
    if (existed) fd = ::open(resolved.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        ::close(fd);
        return;
    }
    struct stat st {};
    const bool shared = existed && ::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0;
    {
        std::lock_guard lock(slot().mutex);
        slot().file.reset(file);
    }
    if (shared) {
        debug_log("debug log {} has mode {:o}, open to others; left as it is", resolved,
                  st.st_mode & 07777);
    }
}

void debug_log_line(std::string_view text) {
    std::lock_guard lock(slot().mutex);
    if (!slot().file) return;
    std::fwrite(text.data(), 1, text.size(), slot().file.get());
    std::fputc('\n', slot().file.get());
    std::fflush(slot().file.get());
}

}  // namespace brevalto::tui
