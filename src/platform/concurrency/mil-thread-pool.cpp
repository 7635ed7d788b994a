#include "platform/concurrency/mil-thread-pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <sched.h>

namespace platform {

struct MilThreadPool::Job {
    const Body* body = nullptr;
    std::size_t count = 0;
    std::size_t chunk = 1;
    std::size_t chunks = 0;
    std::atomic<std::size_t> next{0};      // the next chunk to claim
    std::atomic<std::size_t> finished{0};  // chunks that have run (or were skipped)
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::condition_variable done;
    std::exception_ptr failure;

    // Runs one claimed chunk; false when there was none left to claim.
    bool runOne() {
        const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= chunks) return false;
        if (!failed.load(std::memory_order_relaxed)) {
            const std::size_t begin = index * chunk;
            try {
                (*body)(begin, std::min(count, begin + chunk));
            } catch (...) {
                std::lock_guard guard(lock);
                if (!failure) failure = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
        if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) {
            std::lock_guard guard(lock);
            done.notify_all();
        }
        return true;
    }

    bool exhausted() const { return next.load(std::memory_order_relaxed) >= chunks; }
};

namespace {

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

std::size_t configuredThreads() {
    if (const char* text = std::getenv("QUILLBAY_ML_THREADS")) {
        std::size_t value = 0;
        const std::string_view view(text);
        const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
        if (error == std::errc() && end == view.data() + view.size() && value >= 1) return std::min<std::size_t>(value, 256);
    }
    return processorsAvailable();
}

}  // namespace

std::size_t processorsAvailable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

MilThreadPool& MilThreadPool::shared() {
    static MilThreadPool pool(configuredThreads());
    return pool;
}

MilThreadPool::MilThreadPool(std::size_t threads) {
    for (std::size_t k = 1; k < threads; ++k) workers_.emplace_back([this](std::stop_token stop) { work(stop); });
}

MilThreadPool::~MilThreadPool() {
    for (auto& worker : workers_) worker.request_stop();
    available_.notify_all();
    workers_.clear();
}

std::shared_ptr<MilThreadPool::Job> MilThreadPool::next(std::stop_token stop) {
    // A model's ops follow each other a few microseconds apart: a worker that slept
    // between them would be woken through the kernel for every op, which costs more than
    // a small op's whole share of work. So it watches the list for a while first.
    const auto giveUp = std::chrono::steady_clock::now() + spinTime;
    for (unsigned spin = 0; !stop.stop_requested(); ++spin) {
        if (queued_.load(std::memory_order_acquire) > 0) {
            std::lock_guard guard(lock_);
            if (auto job = front()) return job;
        }
        if (spin % 64 == 63 && std::chrono::steady_clock::now() > giveUp) break;
        relax();
    }
    std::unique_lock guard(lock_);
    ++sleeping_;
    std::shared_ptr<Job> job;
    available_.wait(guard, stop, [&] { return (job = front()) != nullptr; });
    --sleeping_;
    return job;
}

std::shared_ptr<MilThreadPool::Job> MilThreadPool::front() {
    // A job with nothing left to claim leaves the list; its caller still waits for the
    // chunks in flight.
    while (!jobs_.empty() && jobs_.front()->exhausted()) jobs_.pop_front();
    queued_.store(jobs_.size(), std::memory_order_release);
    return jobs_.empty() ? nullptr : jobs_.front();
}

void MilThreadPool::work(std::stop_token stop) {
    while (auto job = next(stop)) {
        while (job->runOne()) {
        }
    }
}

void MilThreadPool::parallelFor(std::size_t count, std::size_t grain, const Body& body) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t most = threadCount() * 4;
    const std::size_t chunks = std::min((count + grain - 1) / grain, most);
    if (chunks <= 1 || workers_.empty()) {
        body(0, count);
        return;
    }
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->count = count;
    job->chunk = (count + chunks - 1) / chunks;
    job->chunks = (count + job->chunk - 1) / job->chunk;
    std::size_t sleeping = 0;
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(job);
        queued_.store(jobs_.size(), std::memory_order_release);
        sleeping = sleeping_;
    }
    if (sleeping > 0) available_.notify_all();
    while (job->runOne()) {
    }
    // The chunks still running elsewhere are about as long as the one just run here.
    const auto giveUp = std::chrono::steady_clock::now() + spinTime;
    for (unsigned spin = 0; job->finished.load(std::memory_order_acquire) != job->chunks; ++spin) {
        if (spin % 64 == 63 && std::chrono::steady_clock::now() > giveUp) {
            std::unique_lock guard(job->lock);
            job->done.wait(guard, [&] { return job->finished.load(std::memory_order_acquire) == job->chunks; });
            break;
        }
        relax();
    }
    {
        std::lock_guard guard(lock_);
        std::erase(jobs_, job);
        queued_.store(jobs_.size(), std::memory_order_release);
    }
    if (job->failure) std::rethrow_exception(job->failure);
}

}  // namespace platform
