#pragma once
// BatchEngine<T, Gap, Mode>: a batch of pairs of one problem type. The engine
// keeps the public interface (BatchEngineApi<T>), the settings, the interned
// parameter sets and the caches of the last runs, and dispatches every
// operation to one of three roads over its pair store (batch/pair_store.hpp):
// one pair at a time (batch/pair_road.hpp), lane groups
// (batch/lane_road.hpp) and the streaming align (batch/stream_road.hpp). It
// also runs the worker schedules of the pair road, the stored-path readers and
// the blocked gradient sums. Only the engine units (batch/units/engine_*.cpp)
// include this header; the roads are instantiated in units of their own
// (batch/units/roads_*.cpp).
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
#include "batch/engine_work.hpp"
#include "batch/lane_road.hpp"
#include "batch/pair_road.hpp"
#include "batch/pair_store.hpp"
#include "batch/schedule.hpp"
#include "batch/stream_road.hpp"
#include "batch/workers.hpp"
#include "model/encode.hpp"
#include "model/pair_aligner.hpp"
#include "model/settings.hpp"
#include "model/text.hpp"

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
    using Work = EngineWork<T, Gap, Mode>;

    BatchEngine(const BatchSettings& settings, int32_t grad_mode)
        : settings_(settings), grad_mode_(grad_mode) {
        params_index_.max_load_factor(1.0f);
        if (settings_.n_threads <= 0) settings_.n_threads = default_thread_count();
        traceback_ = settings_.traceback == kTbAuto ? resolve_auto_traceback<T, Gap, Mode>() : settings_.traceback;
    }
    BatchEngine(BatchEngine&&) = default;
    BatchEngine(const BatchEngine&) = delete;
    BatchEngine& operator=(const BatchEngine&) = delete;
    BatchEngine& operator=(BatchEngine&&) = delete;

    // ---- the engine's state, read -------------------------------------------

    uint64_t n_pairs() const override { return store_.scores.size(); }
    // Values in one gradient record: the N x N matrix, then the four gap values.
    size_t record_size() const { return store_.record_size(); }
    const Alphabet& alphabet() const override {
        if (!store_.alphabet) detail::throw_empty_batch();
        return *store_.alphabet;
    }
    // The traceback mode, "auto" resolved.
    int32_t traceback() const override { return traceback_; }
    const BatchSettings& settings() const override { return settings_; }
    BatchSettings& settings() override { return settings_; }

    uint64_t len_a(uint64_t i) const { return store_.len_a(i); }
    uint64_t len_b(uint64_t i) const { return store_.len_b(i); }
    uint8_t flags(uint64_t i) const override { return store_.flags[i]; }
    // Pair i's cached score, valid or not (see flags(i)).
    double cached_score(uint64_t i) const override { return store_.scores[i]; }
    // Whether every pair has a valid score.
    bool all_scores_valid() const { return store_.all_scores_valid(); }
    // Pair i's gradient record (record_size() values), valid or not.
    const double* grad_record(uint64_t i) const { return store_.grad_record(i); }
    // The records of the last profiled sorted-schedule run.
    const std::vector<ProfileRecord>& schedule_profile() const override { return profile_; }

    // Pair i's sequences as text.
    std::string sequence_a(uint64_t i) const override { return decode_(store_.codes_a, store_.offsets_a, i); }
    std::string sequence_b(uint64_t i) const override { return decode_(store_.codes_b, store_.offsets_b, i); }

private:
    // The roads, made for one pass over the engine's state.
    PairRoad<T, Gap, Mode> pair_road_() { return {store_, settings_, grad_mode_}; }
    LaneRoad<T, Gap, Mode> lane_road_() {
        return {store_,     lane_plans_,       settings_,         grad_mode_, traceback_, pair_set_version_,
                score_generation_, workspaces_};
    }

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
        live.reserve(2 * store_.segments.size() + 4);
        for (const ParamsSegment& s : store_.segments) {
            live.push_back(s.params);
            if (s.scored_params) live.push_back(s.scored_params);
        }
        const ParamsEntry* last = nullptr;
        for (size_t i = 0; i < store_.flags.size(); ++i) {
            if (!(store_.flags[i] & kGuidePending)) continue;
            const ParamsEntry* p = store_.pending_params[i];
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
        if (store_.alphabet && store_.alphabet != params.alphabet)
            detail::throw_alphabet_join(*params.alphabet, *store_.alphabet);
        if (seqs_a.empty()) return;
        const uint64_t n_old = store_.scores.size();
        const uint64_t n_new = seqs_a.size();
        if (n_new > kMaxBatchPairs - n_old) throw std::length_error("varkel: batch too large");
        const uint64_t n_total = n_old + n_new;
        const size_t codes_a_len = store_.codes_a.size();
        const size_t codes_b_len = store_.codes_b.size();
        const Alphabet& alphabet = *params.alphabet;
        const size_t record = static_cast<size_t>(alphabet.size()) * static_cast<size_t>(alphabet.size()) + 4;
        const ParamsEntry* entry = nullptr;
        try {
            detail::reserve_total(store_.offsets_a, n_total + 1);
            detail::reserve_total(store_.offsets_b, n_total + 1);
            for (uint64_t i = 0; i < n_new; ++i) {
                check_sequence_length(seqs_a[i].size());
                check_sequence_length(seqs_b[i].size());
                store_.offsets_a.push_back(store_.offsets_a.back() + seqs_a[i].size());
                store_.offsets_b.push_back(store_.offsets_b.back() + seqs_b[i].size());
            }
            store_.codes_a.resize(store_.offsets_a.back());
            store_.codes_b.resize(store_.offsets_b.back());
            encode_new_pairs_(seqs_a, seqs_b, alphabet, n_old);
            // Room for every per-pair array, so that the commit below cannot fail.
            detail::reserve_total(store_.segments, store_.segments.size() + 1);
            detail::reserve_total(store_.pair_segment, n_total);
            detail::reserve_total(store_.scores, n_total);
            detail::reserve_total(store_.flags, n_total);
            detail::reserve_total(store_.pending_params, n_total);
            detail::reserve_total(store_.guides, store_.offsets_a.back() + n_total);
            if (grad_mode_ != kGradNone) detail::reserve_total(store_.grads, record * n_total);
            entry = intern_params_(params);
        } catch (...) {
            store_.offsets_a.resize(n_old + 1);
            store_.offsets_b.resize(n_old + 1);
            store_.codes_a.resize(codes_a_len);
            store_.codes_b.resize(codes_b_len);
            throw;
        }
        store_.alphabet = &alphabet;
        store_.matrix_size = static_cast<int64_t>(record - 4);
        store_.segments.push_back(ParamsSegment{entry, kernel, n_old, nullptr});
        const uint32_t s = static_cast<uint32_t>(store_.segments.size() - 1);
        store_.pair_segment.resize(n_total, s);
        store_.scores.resize(n_total, 0.0);
        store_.flags.resize(n_total, 0);
        store_.pending_params.resize(n_total, nullptr);
        store_.guides.resize(store_.offsets_a.back() + n_total, 0);
        if (grad_mode_ != kGradNone) store_.grads.resize(record * n_total, 0.0);
        ++pair_set_version_;
    }

private:
    // Runs task(k, w) for every k in [0, n) on the run's workers, each with a
    // Work of its own over a kept workspace (the task loop of workers.hpp).
    template <typename TaskFn>
    void run_tasks_(uint64_t n, TaskFn&& task) {
        if (n == 0) return;
        run_work_tasks<Work>(settings_, alphabet(), workspaces_, n, task);
    }

    // The engine's own Work for single-pair operations, built on first use and
    // refreshed from the settings afterwards.
    Work& ensure_work_() {
        if (work_) {
            work_->apply_settings(settings_);
            return *work_;
        }
        work_ = std::make_unique<Work>(settings_, alphabet());
        return *work_;
    }

public:
    // ---- score_and_grad ---------------------------------------------------------

    double score_and_grad(bool keep_paths, bool hold) override {
        if (store_.scores.empty()) return 0.0;
        store_.prepare_paths(keep_paths, true);
        ++score_generation_;
        if (grad_mode_ == kGradNone && !keep_paths)
            score_only_();
        else if (settings_.fill_interpair)
            lane_road_().score_and_grad(keep_paths);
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
        const LanePlans& lp = lane_plans_;
        if (lp.inter.version == ~uint64_t{0}) return {0, store_.scores.size()};
        if (lp.banded_last) return {lp.banded.groups.size(), lp.banded.singles.size()};
        return {lp.inter.groups.size(), lp.inter.singles.size()};
    }

private:
    // Scores alone, guides pending: in lane groups under fill "interpair", else
    // pair by pair in insertion order.
    void score_only_() {
        for (ParamsSegment& s : store_.segments) s.scored_params = s.params;
        collect_params_();
        if (settings_.fill_interpair) return lane_road_().score_only();
        PairRoad<T, Gap, Mode> road = pair_road_();
        run_tasks_(store_.scores.size(), [&](uint64_t i, Work& w) { road.score_only(i, w); });
    }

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
        const uint64_t n = store_.scores.size();
        std::vector<double> costs(n);
        for (uint64_t i = 0; i < n; ++i) costs[i] = sorted_cost_(i);
        const uint64_t threads = static_cast<uint64_t>(settings_.n_threads);
        const uint64_t nc = threads < n ? threads : n;
        PairRoad<T, Gap, Mode> road = pair_road_();
        run_sorted_phase_(costs, static_cast<int32_t>(nc < 1 ? 1 : nc),
                          [&road, keep_paths](uint64_t i, Work& w) { road.score_and_grad(i, w, keep_paths); });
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
            Work w(settings_, alphabet(), &workspaces_);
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
        PairRoad<T, Gap, Mode> road = pair_road_();
        run_tasks_(store_.scores.size(), [&](uint64_t i, Work& w) { road.score_and_grad(i, w, keep_paths); });
    }

    double sum_scores(bool hold) {
        const uint64_t n = store_.scores.size();
        if (hold)
            for (uint64_t i = 0; i < n; ++i) store_.hold_grad(i);
        double s = 0.0;
        for (uint64_t i = 0; i < n; ++i) s = s + store_.scores[i];
        return s;
    }

public:
    // ---- banded_grad ------------------------------------------------------------------

    // Realigns every pair in a band of half-width bandwidth around its guide and
    // returns the sum of the scores in pair order.
    double banded_grad(int32_t bandwidth, bool keep_paths, bool hold) override {
        const uint64_t n = store_.scores.size();
        if (n == 0) return 0.0;
        if (bandwidth <= 0) detail::throw_bad_bandwidth(bandwidth);
        for (uint64_t i = 0; i < n; ++i)
            if (!(store_.flags[i] & kPathValid))
                throw std::logic_error(
                    "varkel: banded_grad() needs a guide path; run the full score_and_grad() (or align_full()) at "
                    "least once first");
        store_.prepare_paths(keep_paths, true);
        if (!keep_paths && settings_.fill_interpair)
            lane_road_().banded_grad(bandwidth);
        else if (settings_.schedule_sorted)
            banded_grad_lpt_(bandwidth, keep_paths);
        else
            banded_grad_dynamic_(bandwidth, keep_paths);
        return sum_scores(hold);
    }

private:
    // Pairs in insertion order from one shared counter.
    void banded_grad_dynamic_(int32_t bandwidth, bool keep_paths) {
        PairRoad<T, Gap, Mode> road = pair_road_();
        run_tasks_(store_.scores.size(), [&](uint64_t i, Work& w) { road.banded_grad(i, w, bandwidth, keep_paths); });
    }

    // Longest first: pairs by descending banded cell count
    // (len_a + 1) * min(2 * bandwidth + 1, len_b + 1), from one shared counter.
    void banded_grad_lpt_(int32_t bandwidth, bool keep_paths) {
        const uint64_t n = store_.scores.size();
        if (n == 0) return;
        const double w = 2.0 * static_cast<double>(bandwidth) + 1.0;
        std::vector<double> costs(n);
        for (uint64_t i = 0; i < n; ++i) {
            const double row = static_cast<double>(len_b(i) + 1);
            costs[i] = static_cast<double>(len_a(i) + 1) * (w < row ? w : row);
        }
        const std::vector<uint64_t> order = longest_first_order(costs);
        PairRoad<T, Gap, Mode> road = pair_road_();
        run_tasks_(n, [&](uint64_t k, Work& wk) { road.banded_grad(order[k], wk, bandwidth, keep_paths); });
    }


public:
    // ---- one pair at a time, on the engine's own Work ----------------------------------

    // Full alignment of pair i with its path stored; its gradient is held.
    void align_pair(uint64_t i) override {
        store_.prepare_paths(true, true);
        Work& w = ensure_work_();
        pair_road_().score_and_grad(i, w, true);
        store_.hold_grad(i);
    }

    // Banded realignment of pair i around its guide with its path stored; its
    // gradient is held.
    void realign_pair_banded(uint64_t i, int32_t bandwidth) override {
        // A bad band changes nothing: checked before the stored paths are touched.
        if (bandwidth < 0) throw_negative_band(bandwidth);
        store_.prepare_paths(true, true);
        Work& w = ensure_work_();
        pair_road_().banded_grad(i, w, bandwidth, true);
        store_.hold_grad(i);
    }

    // Pair i's guide (a pending one is computed first), or nothing without one.
    std::optional<std::vector<int32_t>> pair_guide(uint64_t i) override {
        if (!(store_.flags[i] & kPathValid)) return std::nullopt;
        if (store_.flags[i] & kGuidePending) pair_road_().ensure_guide(i, ensure_work_());
        return store_.guide(i);
    }

    // Pair i's released gradient.
    AlignParams pair_grad(uint64_t i) const override {
        const Alphabet& a = alphabet();
        if (!(store_.flags[i] & kGradValid)) detail::throw_grad_not_computed();
        return params_from_record(a, grad_record(i));
    }

    // Frees pair i's stored path (and the engine's workspaces).
    void drop_pair_path(uint64_t i) override {
        if (i < store_.paths.size()) std::vector<uint32_t>().swap(store_.paths[i]);
        store_.flags[i] = without_flags(store_.flags[i], kDropPathBits);
        work_.reset();
        workspaces_.clear();
    }


    // Releases pair i's held gradient (compute_grad() of a single pair).
    void release_grad(uint64_t i) override {
        uint8_t& f = store_.flags[i];
        if (f & kGradValid) return;
        if (!(f & kScoreValid)) throw std::logic_error("varkel: call align_full() or realign_banded() first");
        if (f & kGradHeld) {
            if (grad_mode_ == kGradNone) detail::throw_grad_mode_none();
            f = held_grad_released(f);
            return;
        }
        if (grad_mode_ != kGradNone || !(f & kDpValid))
            throw std::logic_error("varkel: DP tables have been dropped; call align_full() or realign_banded() first");
        detail::throw_grad_mode_none();
    }

    // ---- batch-wide results and parameters ---------------------------------------------

    // Frees every stored path (and the engine's workspaces).
    void drop_paths() override {
        store_.free_path_store();
        for (uint8_t& f : store_.flags) f = without_flags(f, kDropPathBits);
        work_.reset();
        workspaces_.clear();
    }

    // Replaces the parameters of every pair. Cached scores, gradients and paths
    // are invalidated; guides stay.
    void set_params(const AlignParams& params) override {
        if (store_.scores.empty()) return;
        if (params.alphabet != store_.alphabet)
            throw std::invalid_argument("varkel: set_params() cannot change the alphabet (" +
                                        dquote(store_.alphabet->symbols()) + " -> " +
                                        dquote(params.alphabet->symbols()) +
                                        "); construct new pairs instead");
        const ParamsEntry* entry = intern_params_(params);
        for (ParamsSegment& seg : store_.segments) seg.params = entry;
        // Invalidate before collecting, so that no failure can leave results
        // marked valid under parameters that are no longer the pairs' own.
        for (uint8_t& f : store_.flags) f = without_flags(f, kParamsBoundBits);
        collect_params_();
    }

    // Replaces the parameters of segment s (the first one when the engine has
    // any) and invalidates the results of its pairs. The alphabet is the
    // caller's to check.
    void set_segment_params(size_t s, const AlignParams& params) override {
        if (s >= store_.segments.size()) return;
        const ParamsEntry* entry = intern_params_(params);
        store_.segments[s].params = entry;
        const uint64_t first = store_.segments[s].first_pair;
        const uint64_t last = s + 1 < store_.segments.size() ? store_.segments[s + 1].first_pair : n_pairs();
        for (uint64_t p = first; p < last; ++p) store_.flags[p] = without_flags(store_.flags[p], kParamsBoundBits);
        collect_params_();
    }

    // A new soft temperature; a soft engine's cached results become invalid.
    void set_soft_temperature(double t) override {
        settings_.set_soft_temperature(t);
        if (grad_mode_ == kGradSoft)
            for (uint8_t& f : store_.flags) f = without_flags(f, kResultBits);
    }

    // The cached scores; raises when a pair has no valid score.
    std::vector<double> checked_scores() const override {
        if (!all_scores_valid())
            throw std::logic_error("varkel: score not valid; call score_and_grad() first");
        return store_.scores;
    }

    // The gradient summed over every pair (held gradients are released).
    AlignParams compute_grad() override {
        const Alphabet& a = alphabet();
        for (uint8_t& f : store_.flags) {
            if (f & kGradValid) continue;
            if (!(f & kScoreValid)) throw std::logic_error("varkel: call align_full() or realign_banded() first");
            if (f & kGradHeld) {
                if (grad_mode_ == kGradNone) detail::throw_grad_mode_none();
                f = held_grad_released(f);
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
        const size_t nn = static_cast<size_t>(store_.matrix_size);
        for (uint64_t i = 0; i < n_pairs(); ++i) {
            const double* rec = grad_record(i);
            std::copy(rec, rec + nn, matrices + static_cast<size_t>(i) * nn);
            std::copy(rec + nn, rec + nn + 4, gaps + static_cast<size_t>(i) * 4);
        }
    }

    // ---- streaming align (batch/stream_road.hpp) ----------------------------------------

    // Aligns the problems under params with the engine's problem type, grad mode
    // and settings, storing nothing in the engine: one score per problem and the
    // gradient summed over them.
    BatchResult align_stream(const std::vector<ProblemInstance>& problems, const AlignParams& params, int32_t band,
                             int32_t kernel) const override {
        return StreamRoad<T, Gap, Mode>(settings_, grad_mode_, traceback_, store_.alphabet, workspaces_)
            .align(problems, params, band, kernel);
    }

    // ---- stored-path readers -----------------------------------------------------------

    // The coordinates of pair p's stored path: the start cell, the cell after
    // every run but the last, and the end cell, as positions in A and in B.
    void path_coordinates(uint64_t p, std::vector<int64_t>& pos_a,
                          std::vector<int64_t>& pos_b) const override {
        pos_a.clear();
        pos_b.clear();
        int64_t i = 0;
        int64_t j = 0;
        bool first = true;
        const auto start = store_.walk_stored_path(p, [&](uint32_t kind, int64_t len, int64_t ri, int64_t rj) {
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
        const uint8_t* a = store_.seq_a(p);
        const uint8_t* b = store_.seq_b(p);
        out_a.clear();
        out_b.clear();
        store_.walk_stored_path(p, [&](uint32_t kind, int64_t len, int64_t i, int64_t j) {
            for (int64_t k = 0; k < len; ++k) {
                out_a.push_back(kind == 2 ? '-' : symbols[a[i + k]]);
                out_b.push_back(kind == 1 ? '-' : symbols[b[j + k]]);
            }
        });
    }

private:
    void require_grads_released_() const {
        for (uint8_t f : store_.flags)
            if (!(f & kGradValid)) detail::throw_grad_not_computed();
    }

    // ---- gradient sums -------------------------------------------------------------

    // The (optionally weighted) sum of every pair's gradient record, in fixed
    // blocks of 4096 pairs: the same bits for every n_threads. Checks nothing.
    AlignParams blocked_sum_(const Alphabet& alphabet, const double* weights) const {
        const size_t stride = record_size();
        if (store_.grads.size() < store_.scores.size() * stride)
            throw std::logic_error("varkel: internal: this batch keeps no gradient records");
        const std::vector<double> total =
            blocked_record_sum(store_.grads.data(), store_.scores.size(), stride, weights, settings_.n_threads);
        return params_from_record(alphabet, total.data());
    }

public:
    // A gradient record (the N x N matrix row-major, then gap_open_a,
    // gap_extend_a, gap_open_b, gap_extend_b) as an AlignParams over alphabet.
    AlignParams params_from_record(const Alphabet& alphabet, const double* rec) const {
        AlignParams out(alphabet);
        const size_t nn = static_cast<size_t>(store_.matrix_size);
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
        if (!store_.alphabet) detail::throw_empty_batch();
        if (n != store_.scores.size())
            throw std::invalid_argument("varkel: weighted_grad() needs one weight per pair (got " + std::to_string(n) +
                                        " weights for " + std::to_string(store_.scores.size()) + " pairs)");
        require_grads_released_();
        return blocked_sum_(*store_.alphabet, weights);
    }

private:

    // Data, in this order.
    std::vector<ProfileRecord> profile_;
    std::vector<std::unique_ptr<ParamsEntry>> params_pool_;
    std::unordered_multimap<uint64_t, ParamsEntry*> params_index_;
    BatchSettings settings_;
    int32_t grad_mode_;
    int32_t traceback_;
    PairStore store_;
    std::unique_ptr<Work> work_;
    // The workers' workspaces between calls (a cache: align() is const).
    mutable WorkspacePool<T> workspaces_;
    LanePlans lane_plans_;
    uint64_t pair_set_version_ = 0;
    uint64_t score_generation_ = 0;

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
                encode(seqs_a[i], store_.codes_a.data() + store_.offsets_a[n_old + i]);
                encode(seqs_b[i], store_.codes_b.data() + store_.offsets_b[n_old + i]);
            });
    }
};

template <typename T, int Gap, int Mode>
std::unique_ptr<BatchEngineApi<T>> make_batch_engine(const BatchSettings& settings, int32_t grad_mode) {
    return std::make_unique<BatchEngine<T, Gap, Mode>>(settings, grad_mode);
}

}  // namespace varkel
