#include "core/parallel.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ov {
namespace {

class Pool {
public:
    explicit Pool(int workers) {
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }
    // Never destroyed: the pool lives as long as the process, and exit does
    // not wait for its workers (they sleep until then).
    ~Pool() = delete;

    int workers() const { return static_cast<int>(threads_.size()); }

    // One job at a time; false when another caller holds the pool.
    bool try_run(int n, int helpers, const std::function<void(int)> &fn) {
        std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
        if (!busy.owns_lock()) return false;
        {
            std::lock_guard<std::mutex> lk(m_);
            fn_ = &fn;
            n_ = n;
            next_.store(0, std::memory_order_relaxed);
            helpers_ = std::min(helpers, workers());
            joined_ = 0;
            error_ = nullptr;
            open_ = true;
            ++generation_;
        }
        wake_.notify_all();
        drain();
        std::unique_lock<std::mutex> lk(m_);
        open_ = false;  // helpers that have not woken yet stay out
        done_.wait(lk, [this] { return running_ == 0; });
        fn_ = nullptr;
        if (error_) std::rethrow_exception(error_);
        return true;
    }

private:
    void drain() {
        for (;;) {
            const int i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= n_) return;
            try {
                (*fn_)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lk(m_);
                if (!error_) error_ = std::current_exception();
            }
        }
    }

    void work() {
        unsigned long seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(m_);
                wake_.wait(lk, [&] { return generation_ != seen && open_ && joined_ < helpers_; });
                seen = generation_;
                ++joined_;
                ++running_;
            }
            drain();
            std::lock_guard<std::mutex> lk(m_);
            if (--running_ == 0) done_.notify_one();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex busy_, m_;
    std::condition_variable wake_, done_;
    const std::function<void(int)> *fn_ = nullptr;
    int n_ = 0, helpers_ = 0, joined_ = 0, running_ = 0;
    bool open_ = false;
    std::atomic<int> next_{0};
    unsigned long generation_ = 0;
    std::exception_ptr error_;
};

int cpus_allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

constexpr int kMaxThreads = 4;

// The pool of this process; a child made by fork() starts a pool of its own
// (the parent's workers do not exist there).
Pool *pool() {
    static std::mutex m;
    static Pool *p = nullptr;
    static pid_t owner = 0;
    std::lock_guard<std::mutex> lk(m);
    if (!p || owner != getpid()) {
        p = new Pool(kMaxThreads - 1);  // leaked on purpose, see ~Pool
        owner = getpid();
    }
    return p;
}

}  // namespace

int parallel_threads() {
    if (const char *env = std::getenv("OV_THREADS")) {
        const int v = std::atoi(env);
        if (v > 0) return std::min(v, kMaxThreads);
    }
    return std::min(cpus_allowed(), kMaxThreads);
}

void parallel_for(int n, int threads, const std::function<void(int)> &fn) {
    if (n <= 0) return;
    threads = std::min(threads, n);
    if (threads > 1 && pool()->try_run(n, threads - 1, fn)) return;
    for (int i = 0; i < n; ++i) fn(i);
}

}  // namespace ov
