// The threads that read the shares of one NBD read, one connection each.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

// Threads that run the shares of a read, share 0 on the caller's thread and
// share i on thread i. Started at the first read that needs them (not
// before: a server that forks after opening its backends would lose them).
class share_threads {
public:
    share_threads() = default;
    share_threads(const share_threads&) = delete;
    share_threads& operator=(const share_threads&) = delete;
    ~share_threads() {
        {
            std::lock_guard guard(lock_);
            quit_ = true;
        }
        start_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // Runs task(0) .. task(count - 1) at once and returns when all ended.
    void run(std::size_t count, const std::function<void(std::size_t)>& task) {
        if (count <= 1) {
            task(0);
            return;
        }
        {
            std::lock_guard guard(lock_);
            while (threads_.size() < count - 1) {
                const std::size_t index = threads_.size() + 1;
                threads_.emplace_back([this, index] { serve(index); });
            }
            task_ = &task;
            wanted_ = count;
            pending_ = count - 1;
            ++generation_;
        }
        start_.notify_all();
        task(0);
        std::unique_lock guard(lock_);
        done_.wait(guard, [&] { return pending_ == 0; });
        task_ = nullptr;
    }

private:
    void serve(std::size_t index) {
        std::uint64_t seen = 0;
        std::unique_lock guard(lock_);
        for (;;) {
            start_.wait(guard, [&] { return quit_ || generation_ != seen; });
            if (quit_) return;
            seen = generation_;
            if (index >= wanted_) continue;
            const auto* task = task_;
            guard.unlock();
            (*task)(index);
            guard.lock();
            if (--pending_ == 0) done_.notify_one();
        }
    }

    std::mutex lock_;
    std::condition_variable start_, done_;
    std::vector<std::thread> threads_;
    const std::function<void(std::size_t)>* task_ = nullptr;
    std::uint64_t generation_ = 0;
    std::size_t wanted_ = 0;
    std::size_t pending_ = 0;
    bool quit_ = false;
};

}  // namespace host
