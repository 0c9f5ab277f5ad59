#pragma once
// EngineWork<T, Gap, Mode>: the working set on which one thread aligns pairs of
// a batch engine (or problems of a streaming align), and the task loop that
// gives every worker one of its own.
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "batch/lane_buffers.hpp"
#include "batch/workers.hpp"
#include "model/pair_aligner.hpp"
#include "model/settings.hpp"
#include "model/workspace.hpp"

namespace varkel {

// The DP workspaces a batch keeps from one call to the next: a worker takes one
// when it starts and gives it back when it ends, so the tables of a call are
// the pages the calls before it already wrote, not fresh ones. What a fill
// reads it writes first (borders, padding, bands), so a workspace's history
// never shows in a result.
template <typename T>
class WorkspacePool {
public:
    WorkspacePool() = default;
    // Moving a batch moves its workspaces (no call is running then).
    WorkspacePool(WorkspacePool&& o) noexcept : kept_(std::move(o.kept_)) {}
    WorkspacePool(const WorkspacePool&) = delete;
    WorkspacePool& operator=(const WorkspacePool&) = delete;
    WorkspacePool& operator=(WorkspacePool&&) = delete;

    // The workspace given back last, or an empty one.
    DpWorkspace<T> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kept_.empty()) return {};
        DpWorkspace<T> ws = std::move(kept_.back());
        kept_.pop_back();
        return ws;
    }
    // Keeps ws for a later worker; without room to keep it, it is freed.
    void give(DpWorkspace<T>&& ws) noexcept {
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            kept_.push_back(std::move(ws));
        } catch (...) {
        }
    }
    // Frees every kept workspace.
    void clear() noexcept {
        std::vector<DpWorkspace<T>> gone;
        std::lock_guard<std::mutex> lock(mutex_);
        gone.swap(kept_);
    }

private:
    std::mutex mutex_;
    std::vector<DpWorkspace<T>> kept_;
};

template <typename T, int Gap, int Mode>
struct EngineWork {
    using Aligner = PairAligner<T, Gap, Mode>;
    using BandedAligner = BandedPairAligner<T, Gap, Mode>;

    DpWorkspace<T> workspace;
    Aligner aligner;
    BandedAligner banded_aligner;
    AlignParams grad_acc;
    std::vector<int32_t> guide_buf;
    LaneBuffers<T> lanes;
    // Codes of the current problem of a streaming align, and of each lane
    // of its lane groups.
    std::vector<uint8_t> codes_a;
    std::vector<uint8_t> codes_b;
    std::vector<std::vector<uint8_t>> lane_codes_a;
    std::vector<std::vector<uint8_t>> lane_codes_b;

    // A Work under the batch settings whose gradient accumulator is over
    // grad_alphabet; with a pool, its workspace comes from the pool and goes
    // back to it when the Work ends.
    EngineWork(const BatchSettings& settings, const Alphabet& grad_alphabet, WorkspacePool<T>* pool = nullptr)
        : workspace(pool != nullptr ? pool->take() : DpWorkspace<T>{}), grad_acc(grad_alphabet), pool_(pool) {
        apply_settings(settings);
    }
    // ... and whose aligners run at the processor level `isa_level`.
    EngineWork(const BatchSettings& settings, const Alphabet& grad_alphabet, int32_t isa_level,
               WorkspacePool<T>* pool = nullptr)
        : EngineWork(settings, grad_alphabet, pool) {
        aligner.isa_level = isa_level;
        banded_aligner.isa_level = isa_level;
    }
    EngineWork(const EngineWork&) = delete;
    EngineWork& operator=(const EngineWork&) = delete;
    ~EngineWork() {
        if (pool_ != nullptr) pool_->give(std::move(workspace));
    }

    // Takes traceback, hb_cutoff, the row-wise fill flag, soft_impl and the
    // soft temperature from the settings; nothing else changes.
    void apply_settings(const BatchSettings& s) {
        aligner.set_traceback(s.traceback, resolve_auto_traceback<T, Gap, Mode>());
        check_hb_cutoff(s.hb_cutoff);
        aligner.hb_cutoff = s.hb_cutoff;
        aligner.rowwise = s.fill_rowwise;
        aligner.soft_impl = s.soft_impl;
        check_soft_temperature(s.soft_temperature);
        aligner.temperature = s.soft_temperature;
        banded_aligner.traceback = kTbScores;
        banded_aligner.traceback_auto = 0;
        banded_aligner.soft_impl = s.soft_impl;
        banded_aligner.set_soft_temperature(s.soft_temperature);
    }

private:
    WorkspacePool<T>* pool_;
};

// Runs task(k, work) for every k in [0, n) on the run's workers, each with a
// Work of its own under the settings, its accumulator over `alphabet`, its
// workspace from `pool`.
template <typename Work, typename TaskFn, typename Pool>
void run_work_tasks(const BatchSettings& settings, const Alphabet& alphabet, Pool& pool, uint64_t n, TaskFn&& task) {
    if (n == 0) return;
    run_task_loop(worker_count(settings.n_threads, n), n, [&] { return Work(settings, alphabet, &pool); }, task);
}

}  // namespace varkel
