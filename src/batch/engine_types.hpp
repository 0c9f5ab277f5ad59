#pragma once
// The records a batch engine keeps besides its flat per-pair arrays: the status
// byte of a pair, interned parameter sets and the segments that point at them,
// stored paths, schedule profiles and the cached lane-group plans.
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/params.hpp"

namespace varkel {

// A batch's per-pair status byte.
enum PairFlag : uint8_t {
    kPathValid = 0x01,     // the pair has a guide (maybe still pending)
    kScoreValid = 0x02,    // its cached score is current
    kGradValid = 0x04,     // its gradient record is current and released
    kGuidePending = 0x08,  // the guide is computed on first use
    kDpValid = 0x20,       // its stored path is current
    kGradHeld = 0x40,      // the gradient is held until compute_grad()
};

// Groups of flags that operations clear together.
// A released or held gradient.
constexpr uint8_t kGradBits = kGradValid | kGradHeld;
// Everything that belongs to the last result: cleared when the soft temperature changes.
constexpr uint8_t kResultBits = kScoreValid | kGradBits;
// ... and the stored path: cleared when the parameters change (the guide stays).
constexpr uint8_t kParamsBoundBits = kResultBits | kDpValid;
// A stored path and the held gradient that needs it: cleared when paths are dropped.
constexpr uint8_t kDropPathBits = kDpValid | kGradHeld;
// Cleared once a pending guide has been computed.
constexpr uint8_t kGuideDoneBits = kGuidePending | kDpValid;

// f without the bits of mask.
constexpr uint8_t without_flags(uint8_t f, uint8_t mask) { return static_cast<uint8_t>(f & ~mask); }

// What a finished job leaves in a pair's status byte, besides dp_valid (set
// when the job stored a path) and guide_pending.
enum class JobResult : uint8_t {
    scored = kPathValid | kScoreValid,                         // score and guide stored, no gradient
    scored_with_grad = kPathValid | kScoreValid | kGradValid,  // ... and the gradient, released
};

// A released gradient, held until compute_grad().
constexpr uint8_t grad_held(uint8_t f) {
    return f & kGradValid ? static_cast<uint8_t>(without_flags(f, kGradBits) | kGradHeld) : f;
}
// A held gradient, released.
constexpr uint8_t held_grad_released(uint8_t f) {
    return static_cast<uint8_t>(without_flags(f, kGradBits) | kGradValid);
}

// Most pairs a batch holds (2^32 - 1).
constexpr uint64_t kMaxBatchPairs = 4294967295ull;

// An interned copy of one parameter set; never changed after its creation.
struct ParamsEntry : AlignParams {
    explicit ParamsEntry(const AlignParams& p) : AlignParams(p) {}
};

// 64-bit FNV-1a over the four gap values, then the matrix values (their bytes in
// memory order); the alphabet does not enter it.
uint64_t params_hash(const AlignParams& p);
// Same alphabet object, and gap values and matrix equal bit for bit.
bool params_equal(const AlignParams& a, const AlignParams& b);

// One add_many call that added pairs.
struct ParamsSegment {
    const ParamsEntry* params;         // the parameters its pairs are aligned under
    int32_t kernel;                    // the processor level the call asked for
    uint64_t first_pair;               // index of its first pair
    const ParamsEntry* scored_params;  // parameters of its last score-only pass, or null
};

// One problem of a streaming align: two sequences (views of the caller's bytes,
// valid for the whole call) and an optional guide (empty: none).
struct ProblemInstance {
    std::string_view seq_a;
    std::string_view seq_b;
    std::vector<int32_t> guide_j;
};

// A stored path is a list of run words: bits 0 to 29 the run length, bits 30
// and 31 the kind (0 match, 1 a letter of A against a gap, 2 a letter of B
// against a gap), plus the path's end cell.
constexpr uint32_t kRunLengthMask = 0x3FFFFFFFu;
constexpr int kRunKindShift = 30;

struct PathEnd {
    int32_t i = 0;
    int32_t j = 0;
};

// One timing record per chunk of a profiled sorted-schedule run.
struct ProfileRecord {
    double chunk_s = 0.0;
    double reserve_s = 0.0;
    double chunk_cells = 0.0;
    double reserve_cells = 0.0;
    uint64_t chunk_tasks = 0;
    uint64_t reserve_tasks = 0;
    double finish_s = 0.0;
};

// A range [begin, end) of positions in a plan's pair order; position begin + k
// runs in vector lane k.
struct LaneGroup {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// The cached plan of lane groups of score_and_grad: pairs of similar length
// share one vector kernel call, one pair per lane. Keyed by the pair-set
// version, the processor level and hb_cutoff (the initial key matches no state).
struct InterPlan {
    uint64_t version = ~uint64_t{0};
    int32_t isa_level = -1000;
    int32_t hb_cutoff = -1;
    std::vector<uint64_t> order;       // grouped pairs, by level, B length, A length, index
    std::vector<uint64_t> singles;     // pairs that run their own fill, ascending
    std::vector<int32_t> pair_level;   // per pair: its group's kernel level, -1 for a single
    std::vector<LaneGroup> groups;     // ranges of `order`
};

// The sort record of one grouped pair while a plan is built.
struct InterCandidate {
    int32_t level;
    uint64_t len_b;
    uint64_t len_a;
    uint64_t pair;
    friend bool operator<(const InterCandidate& x, const InterCandidate& y) {
        if (x.level != y.level) return x.level < y.level;
        if (x.len_b != y.len_b) return x.len_b < y.len_b;
        if (x.len_a != y.len_a) return x.len_a < y.len_a;
        return x.pair < y.pair;
    }
};

// The cached plan of banded lane groups (affine engines): the grouped pairs of
// the InterPlan again, now in groups of one level whose bands run close enough
// that their shared fill costs less than their own fills, and whose lane tables
// stay within the lane budget; the rest are realigned one by one. Keyed by the
// InterPlan, the scores' generation (the guides) and the bandwidth.
struct BandedInterPlan {
    uint64_t plan_version = ~uint64_t{0};
    uint64_t generation = ~uint64_t{0};
    int32_t isa_level = -1000;
    int32_t hb_cutoff = -1;
    int32_t bandwidth = -1;
    std::vector<uint64_t> members;
    std::vector<uint64_t> singles;
    std::vector<LaneGroup> groups;  // ranges of `members`
};

// A batch engine's cached lane-group plans.
struct LanePlans {
    InterPlan inter;
    BandedInterPlan banded;
    bool banded_last = false;  // the last lane-group pass ran the banded plan
};

// The sort record of one problem while banded lane groups are cut: the step of
// its guide's offset at the middle row of A, its lengths, its position.
struct BandedGroupKey {
    int64_t offset_step;
    int32_t len_a;
    int32_t len_b;
    uint64_t index;
    friend bool operator<(const BandedGroupKey& x, const BandedGroupKey& y) {
        if (x.offset_step != y.offset_step) return x.offset_step < y.offset_step;
        if (x.len_a != y.len_a) return x.len_a < y.len_a;
        if (x.len_b != y.len_b) return x.len_b < y.len_b;
        return x.index < y.index;
    }
};

// dst[k] = src[k] * w, each product rounded on its own.
void scaled_copy(double* dst, const double* src, size_t n, double w);

// Elements per block of every blocked sum (over pairs or over scores).
constexpr uint64_t kSumBlockSize = 4096;

// The sum of `pairs` records of `stride` float64 values each (optionally each
// times its weight), taken over fixed blocks of 4096 records: each block summed
// in record order from +0.0 by one worker, the block sums added in block order.
// The result (stride values) does not depend on n_threads.
std::vector<double> blocked_record_sum(const double* records, uint64_t pairs, size_t stride, const double* weights,
                                       int32_t n_threads);

}  // namespace varkel
