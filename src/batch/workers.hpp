#pragma once
// The one way batch work runs on threads: a guarded runner that starts its
// threads per call, the calling thread being one of the workers, and rethrows
// the first exception any worker raised once every worker has been joined.
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace varkel {

// Largest task count a worker count is derived from (2^30).
constexpr uint64_t kMaxWorkerTasks = uint64_t{1} << 30;

// The default worker count of the process: the number of physical cores, else
// the number of hardware threads, else 1. Computed once, then cached.
int32_t default_thread_count();

// Workers for a run of `tasks` tasks under an n_threads setting:
// min(n_threads, min(tasks, 2^30)), the outer minimum taken as signed 32-bit.
inline int32_t worker_count(int32_t n_threads, uint64_t tasks) {
    const int32_t capped = static_cast<int32_t>(tasks < kMaxWorkerTasks ? tasks : kMaxWorkerTasks);
    return n_threads < capped ? n_threads : capped;
}

namespace detail {

// Runs f and keeps the first exception of the run; never lets one escape.
template <typename F>
void guarded_worker(F& f, std::mutex& mutex, std::exception_ptr& first) noexcept {
    try {
        f();
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!first) first = std::current_exception();
    }
}

}  // namespace detail

// Runs f once on each of max(n, 1) workers: max(n, 1) - 1 new threads, then the
// calling thread. A thread that cannot be started is done without (and no
// further one is tried); the workers hand out their tasks through counters, so
// the remaining ones still finish the work. All threads are joined in start
// order before the first recorded exception, if any, is rethrown.
template <typename F>
void run_workers_guarded(int32_t n, F&& f) {
    std::mutex mutex;
    std::exception_ptr first;
    std::vector<std::thread> threads;
    const int32_t extra = (n > 1 ? n : 1) - 1;
    if (extra > 0) {
        try {
            threads.reserve(static_cast<size_t>(extra));
            for (int32_t k = 0; k < extra; ++k)
                threads.emplace_back([&f, &mutex, &first] { detail::guarded_worker(f, mutex, first); });
        } catch (...) {
            // Fewer workers: the threads already running and the caller share the work.
        }
    }
    detail::guarded_worker(f, mutex, first);
    for (std::thread& t : threads) t.join();
    if (first) std::rethrow_exception(first);
}

// The task loop of every parallel operation: `workers` workers (run through
// run_workers_guarded) each build a state of their own with make_state(), then
// run task(k, state) for the task indices k in [0, n) that they claim from one
// shared counter (relaxed: each index goes to exactly one worker, and the joins
// publish the results), then call done(state) once the counter has run out. A
// worker whose task throws leaves its loop at once and skips done(); the first
// exception is rethrown after every worker has been joined.
template <typename MakeState, typename TaskFn, typename DoneFn>
void run_task_loop(int32_t workers, uint64_t n, MakeState&& make_state, TaskFn&& task, DoneFn&& done) {
    std::atomic<uint64_t> counter{0};
    run_workers_guarded(workers, [&] {
        auto state = make_state();
        for (;;) {
            const uint64_t k = counter.fetch_add(1, std::memory_order_relaxed);
            if (k >= n) break;
            task(k, state);
        }
        done(state);
    });
}

// The task loop without a closing step.
template <typename MakeState, typename TaskFn>
void run_task_loop(int32_t workers, uint64_t n, MakeState&& make_state, TaskFn&& task) {
    run_task_loop(workers, n, std::forward<MakeState>(make_state), std::forward<TaskFn>(task), [](auto&) {});
}

}  // namespace varkel
