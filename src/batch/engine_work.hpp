#pragma once
// EngineWork<T, Gap, Mode>: the working set on which one thread aligns pairs of
// a batch engine (or problems of a streaming align), and the task loop that
// gives every worker one of its own.
#include <cstdint>
#include <vector>

#include "batch/lane_buffers.hpp"
#include "batch/workers.hpp"
#include "model/pair_aligner.hpp"
#include "model/settings.hpp"
#include "model/workspace.hpp"

namespace varkel {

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

    // A Work under the batch settings whose gradient accumulator is over grad_alphabet.
    EngineWork(const BatchSettings& settings, const Alphabet& grad_alphabet) : grad_acc(grad_alphabet) {
        apply_settings(settings);
    }
    // ... and whose aligners run at the processor level `isa_level`.
    EngineWork(const BatchSettings& settings, const Alphabet& grad_alphabet, int32_t isa_level)
        : EngineWork(settings, grad_alphabet) {
        aligner.isa_level = isa_level;
        banded_aligner.isa_level = isa_level;
    }
    EngineWork(const EngineWork&) = delete;
    EngineWork& operator=(const EngineWork&) = delete;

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
};

// Runs task(k, work) for every k in [0, n) on the run's workers, each with a
// Work of its own under the settings, its accumulator over `alphabet`.
template <typename Work, typename TaskFn>
void run_work_tasks(const BatchSettings& settings, const Alphabet& alphabet, uint64_t n, TaskFn&& task) {
    if (n == 0) return;
    run_task_loop(worker_count(settings.n_threads, n), n, [&] { return Work(settings, alphabet); }, task);
}

}  // namespace varkel
