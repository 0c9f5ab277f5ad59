/*
 * Hashes and compares interned parameter sets, and sums per-pair float64 records in fixed blocks
 * of 4096. Because each block is summed in record order by one worker and the block sums are then
 * added in block order, a weighted or unweighted gradient total comes out the same for any thread
 * count.
 */
#include "batch/engine_types.hpp"

#include <cstring>

#include "batch/workers.hpp"

namespace varkel {

namespace {

// The standard 64-bit FNV-1a offset basis and prime.
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Per byte: XOR it in, then multiply. Passing h back in lets params_hash chain the gap bytes and
// then the matrix bytes into one hash.
uint64_t fnv_bytes(uint64_t h, const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t k = 0; k < n; ++k) {
        h ^= p[k];
        h *= kFnvPrime;
    }
    return h;
}

// Compares bit patterns, not values: a NaN equals the same NaN, while +0.0 and -0.0 differ.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

constexpr uint64_t kBlockShift = 12;  // blocks of 4096 records
static_assert(uint64_t{1} << kBlockShift == kSumBlockSize);

}  // namespace

uint64_t params_hash(const AlignParams& p) {
    uint64_t h = kFnvOffset;
    const double gaps[4] = {p.gap_open_a, p.gap_extend_a, p.gap_open_b, p.gap_extend_b};
    h = fnv_bytes(h, gaps, sizeof gaps);
    return fnv_bytes(h, p.matrix.data(), p.matrix.size() * sizeof(double));
}

bool params_equal(const AlignParams& a, const AlignParams& b) {
    if (a.alphabet != b.alphabet) return false;
    if (!same_bits(a.gap_open_a, b.gap_open_a) || !same_bits(a.gap_extend_a, b.gap_extend_a) ||
        !same_bits(a.gap_open_b, b.gap_open_b) || !same_bits(a.gap_extend_b, b.gap_extend_b))
        return false;
    if (a.matrix.size() != b.matrix.size()) return false;
    // The empty case returns before memcmp, which could otherwise be handed a null data pointer.
    return a.matrix.empty() || std::memcmp(a.matrix.data(), b.matrix.data(), a.matrix.size() * sizeof(double)) == 0;
}

void scaled_copy(double* dst, const double* src, size_t n, double w) {
    for (size_t k = 0; k < n; ++k) dst[k] = src[k] * w;
}

std::vector<double> blocked_record_sum(const double* records, uint64_t pairs, size_t stride, const double* weights,
                                       int32_t n_threads) {
    // Rounds up. For example, 5000 pairs gives (5000+4095)>>12 = 2 blocks, and the second block
    // covers pairs 4096 to 4999.
    const uint64_t blocks = (pairs + 4095) >> kBlockShift;
    std::vector<double> partial(static_cast<size_t>(blocks) * stride, 0.0);
    if (blocks > 0) {
        const int32_t workers = blocks < static_cast<uint64_t>(n_threads) ? static_cast<int32_t>(blocks) : n_threads;
        run_task_loop(
            workers, blocks, [&] { return std::vector<double>(weights ? stride : 0, 0.0); },
            [&](uint64_t b, std::vector<double>& scratch) {
                double* row = partial.data() + static_cast<size_t>(b) * stride;
                const uint64_t first = b << kBlockShift;
                const uint64_t last = first + 4096 < pairs ? first + 4096 : pairs;
                for (uint64_t i = first; i < last; ++i) {
                    const double* rec = records + static_cast<size_t>(i) * stride;
                    if (weights) {
                        scaled_copy(scratch.data(), rec, stride, weights[i]);
                        rec = scratch.data();
                    }
                    for (size_t k = 0; k < stride; ++k) row[k] = row[k] + rec[k];
                }
            });
    }
    std::vector<double> total(stride, 0.0);
    // The block sums are added one after another in block order, so the rounding does not depend
    // on which worker finished first.
    for (uint64_t b = 0; b < blocks; ++b) {
        const double* row = partial.data() + static_cast<size_t>(b) * stride;
        for (size_t k = 0; k < stride; ++k) total[k] = total[k] + row[k];
    }
    return total;
}

}  // namespace varkel
