/*
 * Implements element-wise arithmetic on parameter sets, which also serve as gradients:
 * accumulation with +=, scaling in place or into a copy, and reset to zero.
 */
#include "model/params.hpp"

#include <cmath>
#include <stdexcept>

#include "model/text.hpp"

namespace varkel {

void require_same_alphabet(const Alphabet& a, const Alphabet& b) {
    // Compares addresses, not symbol strings; interning through Alphabet::get makes equal strings
    // one object.
    if (&a != &b)
        throw std::invalid_argument("varkel: cannot combine matrices over different alphabets (" +
                                    dquote(a.symbols()) + " vs " + dquote(b.symbols()) + ")");
}

AlignParams& AlignParams::operator+=(const AlignParams& other) {
    require_same_alphabet(*alphabet, *other.alphabet);
    const size_t n = matrix.size();
    for (size_t i = 0; i < n; ++i) matrix[i] = matrix[i] + other.matrix[i];
    gap_open_a = gap_open_a + other.gap_open_a;
    gap_extend_a = gap_extend_a + other.gap_extend_a;
    gap_open_b = gap_open_b + other.gap_open_b;
    gap_extend_b = gap_extend_b + other.gap_extend_b;
    return *this;
}

AlignParams AlignParams::operator*(double x) const {
    // Copies *this and scales the copy, leaving the original unchanged.
    AlignParams r(*this);
    r.scale(x);
    return r;
}

void AlignParams::scale(double x) {
    for (double& v : matrix) v = v * x;
    gap_open_a = gap_open_a * x;
    gap_extend_a = gap_extend_a * x;
    gap_open_b = gap_open_b * x;
    gap_extend_b = gap_extend_b * x;
}

void AlignParams::zero() {
    for (double& v : matrix) v = 0.0;
    // Keeps the alphabet and the matrix size; only the values become zero.
    gap_open_a = gap_extend_a = gap_open_b = gap_extend_b = 0.0;
}

}  // namespace varkel
