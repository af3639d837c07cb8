// Named threads that their owner joins, with bounded waits.
#include "brevalto/owned_thread.hpp"

#include <pthread.h>

#include <fmt/format.h>

namespace brevalto {

// Runs a callable on a named std::thread, with a mutex-guarded Done record that worker and owner
// share through a shared_ptr. The worker sets finished as its last step, so finished() can poll
// and join_for() can wait with a limit before the real join. Move assignment joins the old thread
// first, because std::thread terminates the program when a joinable thread is overwritten.
OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
        join();
        done_ = std::move(other.done_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

OwnedThread::~OwnedThread() {
    join();
}

Result<OwnedThread> OwnedThread::start(std::string name, std::move_only_function<void()> body) {
    OwnedThread owned;
    owned.done_ = std::make_shared<Done>();
    if (name.size() > 15) name.resize(15);  // the kernel's limit for a thread name
    try {
        owned.thread_ = std::thread([done = owned.done_, name = std::move(name),
                                     body = std::move(body)]() mutable noexcept {
            pthread_setname_np(pthread_self(), name.c_str());
            try {
                body();
            } catch (...) {
                // Nothing may escape a worker; its owner only learns that it ended.
            }
            // Setting the flag under the mutex keeps a waiter in join_for from testing it, missing
            // the notification and sleeping on.
            const std::lock_guard lock(done->mutex);
            done->finished = true;
            done->changed.notify_all();
        });
    } catch (const std::system_error& e) {
        return fail(Error::io(fmt::format("cannot start a thread: {}", e.what())));
    }
    return owned;
}

bool OwnedThread::finished() const {
    if (!done_) return true;
    const std::lock_guard lock(done_->mutex);
    return done_->finished;
}

bool OwnedThread::join_for(std::chrono::milliseconds timeout) {
    if (!thread_.joinable()) return true;
    {
        std::unique_lock lock(done_->mutex);
        // On a timeout the thread stays joinable, so the caller may wait again or call join().
        if (!done_->changed.wait_for(lock, timeout, [&] { return done_->finished; })) return false;
    }
    thread_.join();
    return true;
}

void OwnedThread::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace brevalto
