/*
 * Holds the out-of-line checks that the pair aligners run on set-up and gradient calls, plus the
 * guide helpers. Each check either returns or throws with a message naming the bad value, and
 * interpolate_guide_j rewrites a guide in place. The file also instantiates four of the aligner
 * template combinations.
 */
#include "model/pair_aligner.hpp"

#include "model/text.hpp"

namespace varkel {

void require_problem_set(uint8_t problem_set) {
    if (!problem_set) throw std::logic_error("varkel: call set_problem() first");
}

void check_grad_alphabet(const AlignParams& grad, const AlignParams& params) {
    // Pointer comparison is enough because Alphabet::get interns one object per symbol string.
    if (grad.alphabet != params.alphabet)
        throw std::invalid_argument("varkel: gradient alphabet " + dquote(grad.alphabet->symbols()) +
                                    " does not match params alphabet " + dquote(params.alphabet->symbols()));
}

void throw_negative_band(int32_t band) {
    throw std::invalid_argument("varkel: band must be >= 0, got " + std::to_string(band));
}

void validate_guide_j(const std::vector<int32_t>& g, int32_t m, int32_t n) {
    // Computed in 64 bits. The guide needs one entry per row 0..m, each a column in [0, n] that
    // never decreases along the rows.
    const int64_t want = static_cast<int64_t>(m) + 1;
    if (static_cast<int64_t>(g.size()) != want)
        throw std::invalid_argument("varkel: guide_j has " + std::to_string(g.size()) +
                                    " entries, but sequence A of length " + std::to_string(m) + " needs " +
                                    std::to_string(m + 1) + " (do the aligned strings spell the input sequences?)");
    for (size_t i = 0; i < g.size(); ++i) {
        if (g[i] < 0 || g[i] > n)
            throw std::invalid_argument("varkel: guide_j[" + std::to_string(i) + "] = " + std::to_string(g[i]) +
                                        " is outside [0, " + std::to_string(n) + "] for sequence B of length " +
                                        std::to_string(n));
        if (i >= 1 && g[i - 1] > g[i])
            throw std::invalid_argument("varkel: guide_j decreases at row " + std::to_string(i) + " (" +
                                        std::to_string(g[i - 1]) + " -> " + std::to_string(g[i]) + ")");
    }
}

void interpolate_guide_j(int32_t* first, int32_t* last) {
    const int64_t count = last - first;
    if (count <= 0) return;
    const int32_t C = static_cast<int32_t>(count);
    int32_t* g = first;
    int32_t a = 0;
    while (a < C) {
        // Leading unknown entries, with no known entry before them, are left negative.
        if (g[a] < 0) {
            ++a;
            continue;
        }
        if (a + 1 >= C) return;
        int32_t c = a + 1;
        while (c < C && g[c] < 0) ++c;
        // No known entry follows, so the tail copies the last known value.
        if (c >= C) {
            for (int32_t k = a + 1; k < C; ++k) g[k] = g[a];
            return;
        }
        if (c > a + 1) {
            const int64_t span = c - a;
            const int64_t rise = static_cast<int64_t>(g[c]) - g[a];
            // Example: {2, -1, -1, 8} has span 3 and rise 6, so the unknown entries become 2 + 6/3
            // = 4 and 2 + 12/3 = 6.
            for (int32_t k = 1; k < c - a; ++k) g[a + k] = static_cast<int32_t>(g[a] + (rise * k) / span);
        }
        a = c;
    }
}

}  // namespace varkel

namespace varkel {
template struct PairAligner<float, kLinear, kGlobal>;
template struct PairAligner<double, kAffine, kLocal>;
template struct BandedPairAligner<float, kAffine, kGlobal>;
template struct BandedPairAligner<double, kLinear, kLocal>;
}  // namespace varkel
