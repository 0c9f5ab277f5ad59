#pragma once
// Substitution matrices, parameter sets (also the type of every gradient) and
// the result of a streaming align.
#include <cmath>
#include <vector>

#include "model/alphabet.hpp"

namespace varkel {

struct SubstMatrix {
    const Alphabet* alphabet;
    std::vector<double> matrix;  // N x N, row = symbol of A, column = symbol of B

    SubstMatrix(const Alphabet& a, std::vector<double> m) : alphabet(&a), matrix(std::move(m)) {}
    int32_t size() const { return alphabet->size(); }
};

struct AlignParams {
    const Alphabet* alphabet;
    std::vector<double> matrix;  // N x N, row-major in alphabet order
    double gap_open_a = 0.0;     // gaps in A: a letter of B against a gap
    double gap_extend_a = 0.0;
    double gap_open_b = 0.0;     // gaps in B: a letter of A against a gap
    double gap_extend_b = 0.0;

    // Zero parameters (N x N zeros, zero gaps) over an alphabet.
    explicit AlignParams(const Alphabet& a)
        : alphabet(&a), matrix(static_cast<size_t>(a.size()) * static_cast<size_t>(a.size()), 0.0) {}
    AlignParams(const Alphabet& a, std::vector<double> m, double oa, double ea, double ob, double eb)
        : alphabet(&a), matrix(std::move(m)), gap_open_a(oa), gap_extend_a(ea), gap_open_b(ob), gap_extend_b(eb) {}

    int32_t size() const { return alphabet->size(); }

    // Element-wise addition; both must be over the very same alphabet object.
    AlignParams& operator+=(const AlignParams& other);
    // Scaled copy: every matrix entry and gap value times x.
    AlignParams operator*(double x) const;
    // Scale in place.
    void scale(double x);
    // Reset every value to zero.
    void zero();
};

// Whether every matrix entry and gap cost is finite as a value of T, the type a
// fill computes with: a cost finite as a double can be infinite as a float.
template <typename T>
bool params_all_finite(const AlignParams& p) {
    const auto finite = [](double v) { return std::isfinite(static_cast<T>(v)); };
    for (double v : p.matrix)
        if (!finite(v)) return false;
    return finite(p.gap_open_a) && finite(p.gap_extend_a) && finite(p.gap_open_b) && finite(p.gap_extend_b);
}

// invalid_argument unless a and b share the alphabet object (the combine message).
void require_same_alphabet(const Alphabet& a, const Alphabet& b);

struct BatchResult {
    std::vector<double> scores;
    AlignParams grad;

    explicit BatchResult(const Alphabet& a) : grad(a) {}
};

}  // namespace varkel
