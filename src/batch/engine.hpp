#pragma once
// BatchEngine<T, Gap, Mode>: every pair of a batch of one problem type in flat
// per-pair arrays, the interned parameter sets, the batch settings and the
// caches of the last runs; the dispatch of score_and_grad over worker threads,
// the path store and the blocked gradient sums. The alignment of one pair (the
// per-pair jobs, pending guides, stored paths, pair gradients) is in
// batch/pair_job.hpp. The engine implements BatchEngineApi<T>, through which
// everything outside the engine units calls it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch/engine_api.hpp"
#include "batch/engine_types.hpp"
#include "batch/lane_buffers.hpp"
#include "batch/schedule.hpp"
#include "batch/stream_plan.hpp"
#include "batch/workers.hpp"
#include "kernels/isa_level.hpp"
#include "kernels/kernel_table.hpp"
#include "model/encode.hpp"
#include "model/pair_aligner.hpp"
#include "model/settings.hpp"
#include "model/text.hpp"
#include "model/workspace.hpp"

namespace varkel {

namespace detail {

// Grows v's capacity to hold n elements, geometrically, so that a later resize
// up to n cannot allocate (and so cannot fail).
template <typename V>
void reserve_total(V& v, size_t n) {
    if (v.capacity() >= n) return;
    const size_t cap = v.capacity();
    const size_t doubled = cap <= v.max_size() / 2 ? cap * 2 : v.max_size();
    v.reserve(n > doubled ? n : doubled);
}

}  // namespace detail

template <typename T, int Gap, int Mode>
class BatchEngine final : public BatchEngineApi<T> {
public:
    using Scalar = T;
    using Aligner = PairAligner<T, Gap, Mode>;
    using BandedAligner = BandedPairAligner<T, Gap, Mode>;
    static constexpr int kGap = Gap;
    static constexpr int kMode = Mode;

    // The working set on which one thread aligns pairs of this engine.
    struct Work {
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

        explicit Work(const BatchEngine& engine) : Work(engine, engine.alphabet()) {}
        // A Work whose gradient accumulator is over grad_alphabet.
        Work(const BatchEngine& engine, const Alphabet& grad_alphabet) : grad_acc(grad_alphabet) {
            apply_settings(engine.settings_);
        }
        // ... and whose aligners run at the processor level `isa_level`.
        Work(const BatchEngine& engine, const Alphabet& grad_alphabet, int32_t isa_level)
            : Work(engine, grad_alphabet) {
            aligner.isa_level = isa_level;
            banded_aligner.isa_level = isa_level;
        }
        Work(const Work&) = delete;
        Work& operator=(const Work&) = delete;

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

    BatchEngine(const BatchSettings& settings, int32_t grad_mode)
        : settings_(settings), grad_mode_(grad_mode), offsets_a_{0}, offsets_b_{0} {
        params_index_.max_load_factor(1.0f);
        if (settings_.n_threads <= 0) settings_.n_threads = default_thread_count();
        traceback_ = settings_.traceback == kTbAuto ? resolve_auto_traceback<T, Gap, Mode>() : settings_.traceback;
    }
    BatchEngine(BatchEngine&&) = default;
    BatchEngine(const BatchEngine&) = delete;
    BatchEngine& operator=(const BatchEngine&) = delete;
    BatchEngine& operator=(BatchEngine&&) = delete;

    // ---- the engine's state, read -------------------------------------------

    uint64_t n_pairs() const override { return scores_.size(); }
    // Values in one gradient record: the N x N matrix, then the four gap values.
    size_t record_size() const { return static_cast<size_t>(matrix_size_) + 4; }
    bool has_alphabet() const { return alphabet_ != nullptr; }
    const Alphabet& alphabet() const override {
        if (!alphabet_) detail::throw_empty_batch();
        return *alphabet_;
    }
    int32_t grad_mode() const { return grad_mode_; }
    // The traceback mode, "auto" resolved.
    int32_t traceback() const override { return traceback_; }
    const BatchSettings& settings() const override { return settings_; }
    BatchSettings& settings() override { return settings_; }

    uint64_t len_a(uint64_t i) const { return offsets_a_[i + 1] - offsets_a_[i]; }
    uint64_t len_b(uint64_t i) const { return offsets_b_[i + 1] - offsets_b_[i]; }
    uint8_t flags(uint64_t i) const override { return flags_[i]; }
    // Pair i's cached score, valid or not (see flags(i)).
    double cached_score(uint64_t i) const override { return scores_[i]; }
    // Every pair's cached score in pair order, valid or not.
    const std::vector<double>& cached_scores() const { return scores_; }
    // Whether every pair has a valid score.
    bool all_scores_valid() const {
        for (uint8_t f : flags_)
            if (!(f & kScoreValid)) return false;
        return true;
    }
    // Pair i's gradient record (record_size() values), valid or not.
    const double* grad_record(uint64_t i) const { return grads_.data() + static_cast<size_t>(i) * record_size(); }
    // The records of the last profiled sorted-schedule run.
    const std::vector<ProfileRecord>& schedule_profile() const override { return profile_; }

    // Pair i's sequences as text.
    std::string sequence_a(uint64_t i) const override { return decode_(codes_a_, offsets_a_, i); }
    std::string sequence_b(uint64_t i) const override { return decode_(codes_b_, offsets_b_, i); }

private:
    const ParamsSegment& segment_of(uint64_t i) const { return segments_[pair_segment_[i]]; }
    int32_t* guide_slot(uint64_t i) { return guides_.data() + (offsets_a_[i] + i); }
    const int32_t* guide_slot(uint64_t i) const { return guides_.data() + (offsets_a_[i] + i); }
    double* grad_record(uint64_t i) { return grads_.data() + static_cast<size_t>(i) * record_size(); }

    std::string decode_(const std::vector<uint8_t>& codes, const std::vector<uint64_t>& offsets, uint64_t i) const {
        const std::string& symbols = alphabet().symbols();
        std::string out;
        out.reserve(static_cast<size_t>(offsets[i + 1] - offsets[i]));
        for (uint64_t k = offsets[i]; k < offsets[i + 1]; ++k) out.push_back(symbols[codes[k]]);
        return out;
    }

    // ---- parameter pool ---------------------------------------------------

    // The pooled entry equal to params, created when there is none. On failure
    // the pool and its index are as before.
    const ParamsEntry* intern_params_(const AlignParams& params) {
        const uint64_t h = params_hash(params);
        auto range = params_index_.equal_range(h);
        for (auto it = range.first; it != range.second; ++it)
            if (params_equal(*it->second, params)) return it->second;
        auto owned = std::make_unique<ParamsEntry>(params);
        ParamsEntry* entry = owned.get();
        params_pool_.push_back(std::move(owned));
        try {
            params_index_.emplace(h, entry);
        } catch (...) {
            params_pool_.pop_back();
            throw;
        }
        return entry;
    }

    // Frees every pooled entry that no segment and no pending guide refers to.
    void collect_params_() {
        std::vector<const ParamsEntry*> live;
        live.reserve(2 * segments_.size() + 4);
        for (const ParamsSegment& s : segments_) {
            live.push_back(s.params);
            if (s.scored_params) live.push_back(s.scored_params);
        }
        const ParamsEntry* last = nullptr;
        for (size_t i = 0; i < flags_.size(); ++i) {
            if (!(flags_[i] & kGuidePending)) continue;
            const ParamsEntry* p = pending_params_[i];
            if (p && p != last) {
                live.push_back(p);
                last = p;
            }
        }
        std::sort(live.begin(), live.end());
        live.erase(std::unique(live.begin(), live.end()), live.end());
        auto is_live = [&](const ParamsEntry* p) { return std::binary_search(live.begin(), live.end(), p); };
        for (auto it = params_index_.begin(); it != params_index_.end();) {
            if (is_live(it->second))
                ++it;
            else
                it = params_index_.erase(it);
        }
        params_pool_.erase(std::remove_if(params_pool_.begin(), params_pool_.end(),
                                          [&](const std::unique_ptr<ParamsEntry>& e) { return !is_live(e.get()); }),
                           params_pool_.end());
    }

public:
    // ---- adding pairs ---------------------------------------------------------

    // Appends the pairs (seqs_a[i], seqs_b[i]) under params and the kernel level
    // request as one segment. All or nothing: on any failure the engine is left
    // exactly as it was.
    void add_many(const std::vector<std::string_view>& seqs_a, const std::vector<std::string_view>& seqs_b,
                  const AlignParams& params, int32_t kernel) override {
        if (seqs_a.size() != seqs_b.size()) detail::throw_unequal_lists(seqs_a.size(), seqs_b.size());
        if (alphabet_ && alphabet_ != params.alphabet) detail::throw_alphabet_join(*params.alphabet, *alphabet_);
        if (seqs_a.empty()) return;
        const uint64_t n_old = scores_.size();
        const uint64_t n_new = seqs_a.size();
        if (n_new > kMaxBatchPairs - n_old) throw std::length_error("varkel: batch too large");
        const uint64_t n_total = n_old + n_new;
        const size_t codes_a_len = codes_a_.size();
        const size_t codes_b_len = codes_b_.size();
        const Alphabet& alphabet = *params.alphabet;
        const size_t record = static_cast<size_t>(alphabet.size()) * static_cast<size_t>(alphabet.size()) + 4;
        const ParamsEntry* entry = nullptr;
        try {
            detail::reserve_total(offsets_a_, n_total + 1);
            detail::reserve_total(offsets_b_, n_total + 1);
            for (uint64_t i = 0; i < n_new; ++i) {
                check_sequence_length(seqs_a[i].size());
                check_sequence_length(seqs_b[i].size());
                offsets_a_.push_back(offsets_a_.back() + seqs_a[i].size());
                offsets_b_.push_back(offsets_b_.back() + seqs_b[i].size());
            }
            codes_a_.resize(offsets_a_.back());
            codes_b_.resize(offsets_b_.back());
            encode_new_pairs_(seqs_a, seqs_b, alphabet, n_old);
            // Room for every per-pair array, so that the commit below cannot fail.
            detail::reserve_total(segments_, segments_.size() + 1);
            detail::reserve_total(pair_segment_, n_total);
            detail::reserve_total(scores_, n_total);
            detail::reserve_total(flags_, n_total);
            detail::reserve_total(pending_params_, n_total);
            detail::reserve_total(guides_, offsets_a_.back() + n_total);
            if (grad_mode_ != kGradNone) detail::reserve_total(grads_, record * n_total);
            entry = intern_params_(params);
        } catch (...) {
            offsets_a_.resize(n_old + 1);
            offsets_b_.resize(n_old + 1);
            codes_a_.resize(codes_a_len);
            codes_b_.resize(codes_b_len);
            throw;
        }
        alphabet_ = &alphabet;
        matrix_size_ = static_cast<int64_t>(record - 4);
        segments_.push_back(ParamsSegment{entry, kernel, n_old, nullptr});
        const uint32_t s = static_cast<uint32_t>(segments_.size() - 1);
        pair_segment_.resize(n_total, s);
        scores_.resize(n_total, 0.0);
        flags_.resize(n_total, 0);
        pending_params_.resize(n_total, nullptr);
        guides_.resize(offsets_a_.back() + n_total, 0);
        if (grad_mode_ != kGradNone) grads_.resize(record * n_total, 0.0);
        ++pair_set_version_;
    }

private:
    // Runs task(k, w) for every k in [0, n) on the run's workers, each with a
    // Work of its own (the task loop of workers.hpp).
    template <typename TaskFn>
    void run_tasks_(uint64_t n, TaskFn&& task) {
        if (n == 0) return;
        run_task_loop(worker_count(settings_.n_threads, n), n, [this] { return Work(*this); }, task);
    }

    // ---- path store -----------------------------------------------------------

    void prepare_paths(bool keep_paths, bool release) {
        if (!keep_paths) {
            release_paths(release);
            return;
        }
        const size_t n = scores_.size();
        if (paths_.size() != n) paths_.resize(n);
        if (path_ends_.size() != n) path_ends_.resize(n);
    }

    void release_paths(bool release) {
        if (!release) return;
        for (uint8_t& f : flags_) f = without_flags(f, kDpValid);
        free_path_store_();
    }

    void free_path_store_() noexcept {
        std::vector<std::vector<uint32_t>>().swap(paths_);
        std::vector<PathEnd>().swap(path_ends_);
    }

    // The engine's own Work for single-pair operations, built on first use and
    // refreshed from the settings afterwards.
    Work& ensure_work_() {
        if (work_) {
            work_->apply_settings(settings_);
            return *work_;
        }
        work_ = std::make_unique<Work>(*this);
        return *work_;
    }

    // ---- loading and storing one pair -------------------------------------------

    // Loads pair i under the given parameters (the set-up of set_problem with band
    // 0) and sets the aligner's kernel level to its segment's request.
    void load_pair_under_(Aligner& al, uint64_t i, const AlignParams& params) const {
        const uint64_t oa = offsets_a_[i];
        const uint64_t ob = offsets_b_[i];
        al.set_problem(codes_a_.data() + oa, offsets_a_[i + 1] - oa, codes_b_.data() + ob, offsets_b_[i + 1] - ob,
                       params, 0);
        al.isa_level = segment_of(i).kernel;
    }
    void load_pair(Aligner& al, uint64_t i) const { load_pair_under_(al, i, *segment_of(i).params); }

    void store_grad(uint64_t i, const AlignParams& g) {
        double* rec = grad_record(i);
        const size_t nn = static_cast<size_t>(matrix_size_);
        std::copy(g.matrix.data(), g.matrix.data() + nn, rec);
        rec[nn] = g.gap_open_a;
        rec[nn + 1] = g.gap_extend_a;
        rec[nn + 2] = g.gap_open_b;
        rec[nn + 3] = g.gap_extend_b;
    }

    void store_guide(uint64_t i, const int32_t* first, const int32_t* last) {
        const uint64_t k = static_cast<uint64_t>(last - first);
        if (k != len_a(i) + 1) detail::throw_wrong_guide_length();
        std::copy(first, last, guide_slot(i));
    }
    void store_guide(uint64_t i, const std::vector<int32_t>& g) { store_guide(i, g.data(), g.data() + g.size()); }

public:
    // Defined in batch/pair_job.hpp: one loaded problem aligned on a worker's
    // buffers, its gradient added into acc, its score returned; nothing is stored.
    template <typename Al>
    static void add_soft_grad(const Al& al, const DpWorkspace<T>& ws, AlignParams& acc);
    template <typename Al>
    static double soft_problem(Al& al, DpWorkspace<T>& ws, AlignParams& acc, bool posterior);
    template <typename Al>
    static double hard_problem(Al& al, DpWorkspace<T>& ws, AlignParams& acc);
    double align_problem(Aligner& al, DpWorkspace<T>& ws, AlignParams& acc) const;
    double align_banded_problem(BandedAligner& al, DpWorkspace<T>& ws, AlignParams& acc) const;

private:
    // Defined in batch/stream.hpp: the roads of the streaming align.
    bool stream_lane_road_(int32_t level, bool banded, const AlignParams& params) const;
    template <int AlignBand>
    void stream_inter_(const std::vector<ProblemInstance>& problems, const AlignParams& params, int32_t band,
                       int32_t kernel, BatchResult& result, int32_t level) const;
    template <int AlignBand>
    StreamLaneRules stream_lane_rules_(const KernelTable& table) const;
    bool load_stream_lanes_(Work& w, const std::vector<ProblemInstance>& problems, const uint64_t* members,
                            uint64_t count, int32_t W, const AlignParams& params, int32_t& max_a,
                            int32_t& max_b) const;
    template <int AlignBand>
    void stream_inter_group_(Work& w, const std::vector<ProblemInstance>& problems, const StreamLanePlan& plan,
                             const LaneGroup& group, const AlignParams& params, int32_t band, BatchResult& result,
                             const KernelTable& table) const;
    void merge_stream_grad_(std::mutex& merge_mutex, BatchResult& result, const Work& w) const;
    template <int AlignBand>
    void stream_workers_(const std::vector<ProblemInstance>& problems, const AlignParams& params, int32_t band,
                         int32_t kernel, BatchResult& result) const;
    template <int AlignBand>
    void stream_inter_single_(Work& w, const std::vector<ProblemInstance>& problems, uint64_t i,
                              const AlignParams& params, int32_t band, BatchResult& result) const;

    // Defined in batch/pair_job.hpp: the alignment of one pair, stored as pair i.
    void score_and_grad_pair_(uint64_t i, Work& w, bool keep_paths);
    void score_only_pair_(uint64_t i, Work& w);
    void ensure_guide(uint64_t i, Work& w);
    template <typename Al>
    void store_path(uint64_t i, Al& al, DpWorkspace<T>& ws);
    template <typename Al>
    static void soft_pass_(Al& al, DpWorkspace<T>& ws, bool posterior);
    template <typename Al>
    void soft_score_and_grad_(uint64_t i, Al& al, Work& w, bool posterior);
    template <typename Al>
    void store_hard_results_(uint64_t i, Al& al, Work& w, bool keep_paths);
    template <typename Al>
    uint8_t store_guide_and_score_(uint64_t i, Al& al, Work& w, bool keep_paths);

public:
    // ---- score_and_grad ---------------------------------------------------------

    double score_and_grad(bool keep_paths, bool hold) override {
        if (scores_.empty()) return 0.0;
        prepare_paths(keep_paths, true);
        ++score_generation_;
        if (grad_mode_ == kGradNone && !keep_paths)
            score_only_();
        else if (settings_.fill_interpair)
            score_and_grad_inter_(keep_paths);
        else if (settings_.schedule_sorted)
            score_and_grad_sorted_(keep_paths);
        else
            score_and_grad_dynamic_(keep_paths);
        return sum_scores(hold);
    }

public:
    // Groups and singles of the plan of the last lane-group pass (banded_grad's
    // after a banded_grad), (0, n) when none was built.
    std::pair<uint64_t, uint64_t> lane_plan_counts() const override {
        if (inter_plan_.version == ~uint64_t{0}) return {0, scores_.size()};
        if (banded_plan_last_) return {banded_plan_.groups.size(), banded_plan_.singles.size()};
        return {inter_plan_.groups.size(), inter_plan_.singles.size()};
    }

private:
    // The lane-group plans (batch/inter_plan.hpp): brought up to date before a
    // pass that runs lane groups; rebuilt only when their keys change.
    static int32_t inter_lanes_(const KernelTable* kt);
    void plan_inter_groups_();
    void plan_banded_inter_groups_();

    void score_only_() {
        for (ParamsSegment& s : segments_) s.scored_params = s.params;
        collect_params_();
        const bool planned = settings_.fill_interpair != 0;
        uint64_t groups = 0;
        uint64_t tasks = scores_.size();
        if (planned) {
            plan_inter_groups_();
            groups = inter_plan_.groups.size();
            tasks = groups + inter_plan_.singles.size();
        }
        run_tasks_(tasks, [&](uint64_t t, Work& w) {
            if (!planned) {
                score_only_pair_(t, w);
            } else if (t >= groups) {
                score_only_pair_(inter_plan_.singles[t - groups], w);
            } else {
                score_only_group_(inter_plan_.groups[t], w);
            }
        });
    }

    // Lane-group runners (batch/lane_runner.hpp).
    void score_and_grad_inter_(bool keep_paths);
    void score_and_grad_group_(const LaneGroup& g, Work& w, bool keep_paths);
    void score_only_group_(const LaneGroup& g, Work& w);
    void banded_grad_inter_(int32_t bandwidth);
    void banded_group_(const LaneGroup& g, Work& w, int32_t bandwidth)
        requires(Gap == kAffine);
    bool group_params_shared_(const uint64_t* members, uint64_t count) const;
    bool load_lanes_(LaneBuffers<T>& lb, const uint64_t* members, uint64_t count, int32_t W, int32_t& max_a,
                     int32_t& max_b) const;
    void fill_group_args_(InterGroupArgsT<T>& a, LaneBuffers<T>& lb, const AlignParams& p, int32_t max_a,
                          int32_t max_b, bool ragged) const;
    static void lane_tables_(InterGroupArgsT<T>& a, DpWorkspace<T>& ws, size_t cells);
    static void reset_band_lanes_(LaneBuffers<T>& lb, size_t wl, int32_t max_a, int32_t max_b);
    static void band_lane_(LaneBuffers<T>& lb, const BandedAligner& al, size_t l, size_t wl);
    void banded_lane_fill_(LaneBuffers<T>& lb, DpWorkspace<T>& ws, const AlignParams& p, size_t wl, int32_t max_a,
                           int32_t max_b, bool ragged, const KernelTable& kt) const;
    template <typename Al>
    static void lane_end_(Al& al, const DpWorkspace<T>& ws, const LaneBuffers<T>& lb, int32_t W, int32_t lane,
                          int32_t pitch);
    bool soft_lane_pass_(LaneBuffers<T>& lb, const KernelTable& kt, const AlignParams& p, uint64_t count, int32_t W,
                         int32_t max_a, int32_t max_b, bool ragged, bool posterior) const;
    SoftLaneResult soft_lane_result_(const LaneBuffers<T>& lb, int32_t i, int32_t Ws, int32_t max_a,
                                     bool posterior) const;
    void commit_soft_lane_(uint64_t p, const SoftLaneResult& r);

    // The sorted schedule's estimate of the work of pair i.
    double sorted_cost_(uint64_t i) const {
        const double cells = (static_cast<double>(len_a(i)) + 1.0) * (static_cast<double>(len_b(i)) + 1.0);
        const double ratio = settings_.long_cost_ratio;
        const double lo = settings_.weight_lo;
        const double hi = settings_.weight_hi;
        if (!(ratio <= 1.0) && !(hi <= lo)) {
            double t = (std::sqrt(cells) - lo) / (hi - lo);
            if (t < 0.0) t = 0.0;
            if (t > 1.0) t = 1.0;
            return cells * (t * (ratio - 1.0) + 1.0);
        }
        return cells;
    }

    // The sorted schedule: pairs by ascending cost, a reserve of the cheapest,
    // the rest in contiguous chunks of about equal cost, one per worker.
    void score_and_grad_sorted_(bool keep_paths) {
        const uint64_t n = scores_.size();
        std::vector<double> costs(n);
        for (uint64_t i = 0; i < n; ++i) costs[i] = sorted_cost_(i);
        const uint64_t threads = static_cast<uint64_t>(settings_.n_threads);
        const uint64_t nc = threads < n ? threads : n;
        run_sorted_phase_(costs, static_cast<int32_t>(nc < 1 ? 1 : nc),
                          [this, keep_paths](uint64_t i, Work& w) { score_and_grad_pair_(i, w, keep_paths); });
    }

    // Runs work(task, the worker's Work) once per task under the sorted schedule:
    // every worker first claims a chunk of its own and runs it most expensive
    // first, then takes reserve tasks (most expensive first), then steals chunks
    // no worker has claimed. With `profile` on, the engine's profile records one
    // ProfileRecord per chunk.
    template <typename WorkFn>
    void run_sorted_phase_(const std::vector<double>& costs, int32_t nchunks, WorkFn&& work) {
        using Clock = std::chrono::steady_clock;
        const uint64_t n = costs.size();
        const SortedPlan plan = plan_sorted_run(costs, nchunks, settings_.reserve_frac);
        const bool profile = settings_.profile != 0;
        if (profile) profile_.assign(static_cast<size_t>(nchunks), ProfileRecord{});
        const uint64_t reserve = plan.reserve;
        const std::vector<uint64_t>& order = plan.order;
        const std::vector<uint64_t>& bounds = plan.bounds;
        // 64 bits, so that the claims past the last chunk can never wrap around.
        std::atomic<int64_t> chunk_counter{0};
        std::atomic<uint64_t> reserve_counter{0};
        auto seconds = [](Clock::duration d) {
            return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e9;
        };
        const Clock::time_point t0 = Clock::now();
        if (n == 0) return;
        run_workers_guarded(worker_count(settings_.n_threads, n), [&] {
            const int64_t c0 = chunk_counter.fetch_add(1, std::memory_order_relaxed);
            Work w(*this);
            const Clock::time_point ta = Clock::now();
            ProfileRecord rec;
            auto run_chunk = [&](int64_t c) {
                for (uint64_t p = bounds[static_cast<size_t>(c) + 1]; p > bounds[static_cast<size_t>(c)]; --p) {
                    const uint64_t task = order[p - 1];
                    work(task, w);
                    if (profile) {
                        ++rec.chunk_tasks;
                        rec.chunk_cells = rec.chunk_cells + costs[task];
                    }
                }
            };
            if (c0 < nchunks) run_chunk(c0);
            const Clock::time_point tb = Clock::now();
            for (;;) {
                const uint64_t r = reserve_counter.fetch_add(1, std::memory_order_relaxed);
                if (r >= reserve) break;
                const uint64_t task = order[reserve - 1 - r];
                work(task, w);
                if (profile) {
                    ++rec.reserve_tasks;
                    rec.reserve_cells = rec.reserve_cells + costs[task];
                }
            }
            for (;;) {
                const int64_t c = chunk_counter.fetch_add(1, std::memory_order_relaxed);
                if (c >= nchunks) break;
                run_chunk(c);
            }
            const Clock::time_point te = Clock::now();
            if (profile && c0 >= 0 && static_cast<size_t>(c0) < profile_.size()) {
                rec.chunk_s = seconds(tb - ta);
                rec.reserve_s = seconds(te - tb);
                rec.finish_s = seconds(te - t0);
                profile_[static_cast<size_t>(c0)] = rec;
            }
        });
    }

    void score_and_grad_dynamic_(bool keep_paths) {
        run_tasks_(scores_.size(), [&](uint64_t i, Work& w) { score_and_grad_pair_(i, w, keep_paths); });
    }

    void hold_grad(uint64_t i) {
        if (flags_[i] & kGradValid) flags_[i] = static_cast<uint8_t>(without_flags(flags_[i], kGradBits) | kGradHeld);
    }

    double sum_scores(bool hold) {
        const uint64_t n = scores_.size();
        if (hold)
            for (uint64_t i = 0; i < n; ++i) hold_grad(i);
        double s = 0.0;
        for (uint64_t i = 0; i < n; ++i) s = s + scores_[i];
        return s;
    }

public:
    // ---- banded_grad ------------------------------------------------------------------

    // Realigns every pair in a band of half-width bandwidth around its guide and
    // returns the sum of the scores in pair order.
    double banded_grad(int32_t bandwidth, bool keep_paths, bool hold) override {
        const uint64_t n = scores_.size();
        if (n == 0) return 0.0;
        if (bandwidth <= 0) detail::throw_bad_bandwidth(bandwidth);
        for (uint64_t i = 0; i < n; ++i)
            if (!(flags_[i] & kPathValid))
                throw std::logic_error(
                    "varkel: banded_grad() needs a guide path; run the full score_and_grad() (or align_full()) at "
                    "least once first");
        prepare_paths(keep_paths, true);
        if (!keep_paths && settings_.fill_interpair)
            banded_grad_inter_(bandwidth);
        else if (settings_.schedule_sorted)
            banded_grad_lpt_(bandwidth, keep_paths);
        else
            banded_grad_dynamic_(bandwidth, keep_paths);
        return sum_scores(hold);
    }

private:
    // Pairs in insertion order from one shared counter.
    void banded_grad_dynamic_(int32_t bandwidth, bool keep_paths) {
        run_tasks_(scores_.size(), [&](uint64_t i, Work& w) { banded_grad_pair_(i, w, bandwidth, keep_paths); });
    }

    // Longest first: pairs by descending banded cell count
    // (len_a + 1) * min(2 * bandwidth + 1, len_b + 1), from one shared counter.
    void banded_grad_lpt_(int32_t bandwidth, bool keep_paths) {
        const uint64_t n = scores_.size();
        if (n == 0) return;
        const double w = 2.0 * static_cast<double>(bandwidth) + 1.0;
        std::vector<double> costs(n);
        for (uint64_t i = 0; i < n; ++i) {
            const double row = static_cast<double>(len_b(i) + 1);
            costs[i] = static_cast<double>(len_a(i) + 1) * (w < row ? w : row);
        }
        const std::vector<uint64_t> order = longest_first_order(costs);
        run_tasks_(n, [&](uint64_t k, Work& wk) { banded_grad_pair_(order[k], wk, bandwidth, keep_paths); });
    }

    // Defined in batch/pair_job.hpp: the banded job of one pair.
    void banded_grad_pair_(uint64_t i, Work& w, int32_t bandwidth, bool keep_paths);

public:
    // ---- one pair at a time, on the engine's own Work ----------------------------------

    // Full alignment of pair i with its path stored; its gradient is held.
    void align_pair(uint64_t i) override {
        prepare_paths(true, true);
        Work& w = ensure_work_();
        score_and_grad_pair_(i, w, true);
        hold_grad(i);
    }

    // Banded realignment of pair i around its guide with its path stored; its
    // gradient is held.
    void realign_pair_banded(uint64_t i, int32_t bandwidth) override {
        // A bad band changes nothing: checked before the stored paths are touched.
        if (bandwidth < 0) throw_negative_band(bandwidth);
        prepare_paths(true, true);
        Work& w = ensure_work_();
        banded_grad_pair_(i, w, bandwidth, true);
        hold_grad(i);
    }

    // Pair i's guide (a pending one is computed first), or nothing without one.
    std::optional<std::vector<int32_t>> pair_guide(uint64_t i) override {
        if (!(flags_[i] & kPathValid)) return std::nullopt;
        if (flags_[i] & kGuidePending) ensure_guide(i, ensure_work_());
        const int32_t* g = guide_slot(i);
        return std::vector<int32_t>(g, g + (len_a(i) + 1));
    }

    // Pair i's released gradient.
    AlignParams pair_grad(uint64_t i) const override {
        const Alphabet& a = alphabet();
        if (!(flags_[i] & kGradValid)) detail::throw_grad_not_computed();
        return params_from_record(a, grad_record(i));
    }

    // Frees pair i's stored path (and the engine's single-pair workspace).
    void drop_pair_path(uint64_t i) override {
        if (i < paths_.size()) std::vector<uint32_t>().swap(paths_[i]);
        flags_[i] = without_flags(flags_[i], kDropPathBits);
        work_.reset();
    }


    // Releases pair i's held gradient (compute_grad() of a single pair).
    void release_grad(uint64_t i) override {
        uint8_t& f = flags_[i];
        if (f & kGradValid) return;
        if (!(f & kScoreValid)) throw std::logic_error("varkel: call align_full() or realign_banded() first");
        if (f & kGradHeld) {
            if (grad_mode_ == kGradNone) detail::throw_grad_mode_none();
            f = static_cast<uint8_t>(without_flags(f, kGradBits) | kGradValid);
            return;
        }
        if (grad_mode_ != kGradNone || !(f & kDpValid))
            throw std::logic_error("varkel: DP tables have been dropped; call align_full() or realign_banded() first");
        detail::throw_grad_mode_none();
    }

    // ---- batch-wide results and parameters ---------------------------------------------

    // Frees every stored path (and the engine's single-pair workspace).
    void drop_paths() override {
        free_path_store_();
        for (uint8_t& f : flags_) f = without_flags(f, kDropPathBits);
        work_.reset();
    }

    // Replaces the parameters of every pair. Cached scores, gradients and paths
    // are invalidated; guides stay.
    void set_params(const AlignParams& params) override {
        if (scores_.empty()) return;
        if (params.alphabet != alphabet_)
            throw std::invalid_argument("varkel: set_params() cannot change the alphabet (" +
                                        dquote(alphabet_->symbols()) + " -> " + dquote(params.alphabet->symbols()) +
                                        "); construct new pairs instead");
        const ParamsEntry* entry = intern_params_(params);
        for (ParamsSegment& seg : segments_) seg.params = entry;
        // Invalidate before collecting, so that no failure can leave results
        // marked valid under parameters that are no longer the pairs' own.
        for (uint8_t& f : flags_) f = without_flags(f, kParamsBoundBits);
        collect_params_();
    }

    // Replaces the parameters of segment s (the first one when the engine has
    // any) and invalidates the results of its pairs. The alphabet is the
    // caller's to check.
    void set_segment_params(size_t s, const AlignParams& params) override {
        if (s >= segments_.size()) return;
        const ParamsEntry* entry = intern_params_(params);
        segments_[s].params = entry;
        const uint64_t first = segments_[s].first_pair;
        const uint64_t last = s + 1 < segments_.size() ? segments_[s + 1].first_pair : n_pairs();
        for (uint64_t p = first; p < last; ++p) flags_[p] = without_flags(flags_[p], kParamsBoundBits);
        collect_params_();
    }

    // A new soft temperature; a soft engine's cached results become invalid.
    void set_soft_temperature(double t) override {
        settings_.set_soft_temperature(t);
        if (grad_mode_ == kGradSoft)
            for (uint8_t& f : flags_) f = without_flags(f, kResultBits);
    }

    // The cached scores; raises when a pair has no valid score.
    std::vector<double> checked_scores() const override {
        if (!all_scores_valid())
            throw std::logic_error("varkel: score not valid; call score_and_grad() first");
        return scores_;
    }

    // The gradient summed over every pair (held gradients are released).
    AlignParams compute_grad() override {
        const Alphabet& a = alphabet();
        for (uint8_t& f : flags_) {
            if (f & kGradValid) continue;
            if (!(f & kScoreValid)) throw std::logic_error("varkel: call align_full() or realign_banded() first");
            if (f & kGradHeld) {
                if (grad_mode_ == kGradNone) detail::throw_grad_mode_none();
                f = static_cast<uint8_t>(without_flags(f, kGradBits) | kGradValid);
                continue;
            }
            if (grad_mode_ == kGradNone && (f & kDpValid)) detail::throw_grad_mode_none();
            throw std::logic_error("varkel: DP tables have been dropped; call align_full() or realign_banded() first");
        }
        return blocked_sum_(a, nullptr);
    }

    // Copies every pair's gradient: N x N matrix values to matrices[i], the four
    // gap values to gaps[i]; raises when a pair has no released gradient.
    void copy_grads(double* matrices, double* gaps) const override {
        require_grads_released_();
        const size_t nn = static_cast<size_t>(matrix_size_);
        for (uint64_t i = 0; i < n_pairs(); ++i) {
            const double* rec = grad_record(i);
            std::copy(rec, rec + nn, matrices + static_cast<size_t>(i) * nn);
            std::copy(rec + nn, rec + nn + 4, gaps + static_cast<size_t>(i) * 4);
        }
    }

    // ---- streaming align (batch/stream.hpp) ---------------------------------------------

    // Aligns the problems under params with the engine's problem type, grad mode
    // and settings, storing nothing in the engine: one score per problem and the
    // gradient summed over them.
    BatchResult align_stream(const std::vector<ProblemInstance>& problems, const AlignParams& params, int32_t band,
                             int32_t kernel) const override;

    // The alphabet codes of seq (out is cleared first); a byte outside the
    // alphabet raises, naming the problem and the side ('a' or 'b').
    static void encode_sequence_(const Alphabet& alphabet, std::string_view seq, std::vector<uint8_t>& out,
                                 uint64_t problem, char side);

    // ---- stored-path readers -----------------------------------------------------------

    void require_stored_path(uint64_t p) const {
        const uint8_t f = flags_[p];
        if (!(f & kPathValid)) throw std::logic_error("varkel: alignment not computed; call align_full() first");
        if (!(f & kDpValid))
            throw std::logic_error("varkel: DP tables have been dropped; call align_full() or realign_banded() first");
        if (p >= paths_.size() || p >= path_ends_.size())
            throw std::logic_error("varkel: internal: the path store holds no path for this pair");
    }

    // Visits the runs of pair p's stored path from its start cell:
    // run(kind, length, i, j) with (i, j) the cell before the run (kind 3 is
    // read as kind 0). Returns the start cell. The path must lie within the pair.
    template <typename RunFn>
    std::pair<int64_t, int64_t> walk_stored_path(uint64_t p, RunFn&& run) const {
        require_stored_path(p);
        const std::vector<uint32_t>& words = paths_[p];
        int64_t di = 0;
        int64_t dj = 0;
        for (uint32_t w : words) {
            const int64_t len = w & kRunLengthMask;
            const uint32_t kind = w >> kRunKindShift;
            if (kind != 2) di += len;
            if (kind != 1) dj += len;
        }
        const int64_t i0 = static_cast<int64_t>(path_ends_[p].i) - di;
        const int64_t j0 = static_cast<int64_t>(path_ends_[p].j) - dj;
        if (i0 < 0 || j0 < 0 || path_ends_[p].i > static_cast<int64_t>(len_a(p)) ||
            path_ends_[p].j > static_cast<int64_t>(len_b(p)))
            throw std::logic_error("varkel: internal: the stored path does not fit its pair");
        int64_t i = i0;
        int64_t j = j0;
        for (uint32_t w : words) {
            const int64_t len = w & kRunLengthMask;
            uint32_t kind = w >> kRunKindShift;
            if (kind == 3) kind = 0;
            run(kind, len, i, j);
            if (kind != 2) i += len;
            if (kind != 1) j += len;
        }
        return {i0, j0};
    }

    // The coordinates of pair p's stored path: the start cell, the cell after
    // every run but the last, and the end cell, as positions in A and in B.
    void path_coordinates(uint64_t p, std::vector<int64_t>& pos_a,
                          std::vector<int64_t>& pos_b) const override {
        pos_a.clear();
        pos_b.clear();
        int64_t i = 0;
        int64_t j = 0;
        bool first = true;
        const auto start = walk_stored_path(p, [&](uint32_t kind, int64_t len, int64_t ri, int64_t rj) {
            if (!first) {
                pos_a.push_back(ri);
                pos_b.push_back(rj);
            }
            first = false;
            i = ri + (kind != 2 ? len : 0);
            j = rj + (kind != 1 ? len : 0);
        });
        pos_a.insert(pos_a.begin(), start.first);
        pos_b.insert(pos_b.begin(), start.second);
        if (first) {
            i = start.first;
            j = start.second;
        }
        pos_a.push_back(i);
        pos_b.push_back(j);
    }

    // The gapped strings of pair p's stored path.
    void path_aligned_strings(uint64_t p, std::string& out_a, std::string& out_b) const override {
        const char* symbols = alphabet().symbols().c_str();
        const uint8_t* a = codes_a_.data() + offsets_a_[p];
        const uint8_t* b = codes_b_.data() + offsets_b_[p];
        out_a.clear();
        out_b.clear();
        walk_stored_path(p, [&](uint32_t kind, int64_t len, int64_t i, int64_t j) {
            for (int64_t k = 0; k < len; ++k) {
                out_a.push_back(kind == 2 ? '-' : symbols[a[i + k]]);
                out_b.push_back(kind == 1 ? '-' : symbols[b[j + k]]);
            }
        });
    }

private:
    void require_grads_released_() const {
        for (uint8_t f : flags_)
            if (!(f & kGradValid)) detail::throw_grad_not_computed();
    }

    // ---- gradient sums -------------------------------------------------------------

    // The (optionally weighted) sum of every pair's gradient record, in fixed
    // blocks of 4096 pairs: the same bits for every n_threads. Checks nothing.
    AlignParams blocked_sum_(const Alphabet& alphabet, const double* weights) const {
        const size_t stride = record_size();
        if (grads_.size() < scores_.size() * stride)
            throw std::logic_error("varkel: internal: this batch keeps no gradient records");
        const std::vector<double> total =
            blocked_record_sum(grads_.data(), scores_.size(), stride, weights, settings_.n_threads);
        return params_from_record(alphabet, total.data());
    }

public:
    // A gradient record (the N x N matrix row-major, then gap_open_a,
    // gap_extend_a, gap_open_b, gap_extend_b) as an AlignParams over alphabet.
    AlignParams params_from_record(const Alphabet& alphabet, const double* rec) const {
        AlignParams out(alphabet);
        const size_t nn = static_cast<size_t>(matrix_size_);
        std::copy(rec, rec + nn, out.matrix.begin());
        out.gap_open_a = rec[nn];
        out.gap_extend_a = rec[nn + 1];
        out.gap_open_b = rec[nn + 2];
        out.gap_extend_b = rec[nn + 3];
        return out;
    }

    // The sum over the pairs of weights[i] times pair i's gradient record, in
    // fixed blocks of 4096 pairs (the same bits for every n_threads).
    AlignParams weighted_grad(const double* weights, size_t n) const override {
        if (!alphabet_) detail::throw_empty_batch();
        if (n != scores_.size())
            throw std::invalid_argument("varkel: weighted_grad() needs one weight per pair (got " + std::to_string(n) +
                                        " weights for " + std::to_string(scores_.size()) + " pairs)");
        require_grads_released_();
        return blocked_sum_(*alphabet_, weights);
    }

private:

    // Data, in this order.
    std::vector<ProfileRecord> profile_;
    std::vector<std::unique_ptr<ParamsEntry>> params_pool_;
    std::unordered_multimap<uint64_t, ParamsEntry*> params_index_;
    BatchSettings settings_;
    int32_t grad_mode_;
    int32_t traceback_;
    const Alphabet* alphabet_ = nullptr;
    int64_t matrix_size_ = 0;
    std::vector<uint8_t> codes_a_;
    std::vector<uint8_t> codes_b_;
    std::vector<uint64_t> offsets_a_;
    std::vector<uint64_t> offsets_b_;
    std::vector<int32_t> guides_;
    std::vector<double> scores_;
    std::vector<uint8_t> flags_;
    std::vector<uint32_t> pair_segment_;
    std::vector<ParamsSegment> segments_;
    std::vector<double> grads_;
    std::vector<std::vector<uint32_t>> paths_;
    std::vector<PathEnd> path_ends_;
    std::unique_ptr<Work> work_;
    InterPlan inter_plan_;
    uint64_t pair_set_version_ = 0;
    BandedInterPlan banded_plan_;
    bool banded_plan_last_ = false;  // the last lane-group pass ran the banded plan
    uint64_t score_generation_ = 0;
    // The parameters each pending guide belongs to (those of the pass that left
    // it pending); read only while the pair's guide_pending bit is set.
    std::vector<const ParamsEntry*> pending_params_;


    void encode_new_pairs_(const std::vector<std::string_view>& seqs_a, const std::vector<std::string_view>& seqs_b,
                           const Alphabet& alphabet, uint64_t n_old) {
        const int16_t* code = alphabet.code_table();
        auto encode = [&](std::string_view s, uint8_t* out) {
            for (size_t p = 0; p < s.size(); ++p) {
                const unsigned char c = static_cast<unsigned char>(s[p]);
                const int16_t v = code[c];
                if (v < 0) throw_not_in_alphabet_at(alphabet, c, p);
                out[p] = static_cast<uint8_t>(v);
            }
        };
        const uint64_t n_new = seqs_a.size();
        run_task_loop(
            worker_count(settings_.n_threads, n_new), n_new, [] { return 0; },
            [&](uint64_t i, int) {
                encode(seqs_a[i], codes_a_.data() + offsets_a_[n_old + i]);
                encode(seqs_b[i], codes_b_.data() + offsets_b_[n_old + i]);
            });
    }
};

template <typename T, int Gap, int Mode>
std::unique_ptr<BatchEngineApi<T>> make_batch_engine(const BatchSettings& settings, int32_t grad_mode) {
    return std::make_unique<BatchEngine<T, Gap, Mode>>(settings, grad_mode);
}

}  // namespace varkel

#include "batch/inter_plan.hpp"
#include "batch/lane_runner.hpp"
#include "batch/pair_job.hpp"
#include "batch/stream.hpp"
