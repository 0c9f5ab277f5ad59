// The soft forward-backward of a lane group: the scaled probability-space pass
// of two pairs at once, one pair in each lane of a vector of two doubles. Both
// lanes walk the same rows and columns; each lane keeps its own row exponents,
// partition function, failure flag, loss bound and counts, and a lane's cells
// past its own lengths hold 0. The forward tables and the diagonal weights are
// stored whole; the backward pass keeps rolling rows and forms the expected
// counts as it goes, rescaling them with its rows.
//
// Each gap model is written once, over the vector type and over whether the
// lanes' B lengths differ (ragged: live and end masks per column) and whether
// the alphabet is small (at most 8 letters: the weights are picked and the
// substitution counts summed through per-column letter masks; larger
// alphabets gather the weights and scatter the products lane by lane).
//
// Built once per instruction set: everything here lives in the namespace of
// the set it is compiled for.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/inter_kernels.hpp"
#include "kernels/simd/isa_ns.hpp"
#include "kernels/simd/vec.hpp"
#include "kernels/soft_account.hpp"
#include "kernels/soft_cell.hpp"

#if !defined(VARKEL_SIMD_NONE)

namespace varkel::VARKEL_ISA_NS {
namespace {

using namespace varkel::simd;
namespace sd = varkel::soft_detail;

constexpr int kLanes = 2;
// Alphabets up to this size pick weights and sum counts through letter masks.
constexpr int32_t kMaskLetters = 8;
// The bodies' letter classes: larger alphabets (0), up to kMaskLetters letters,
// and exactly four letters (DNA, RNA), whose letter loops the compiler unrolls.
constexpr int kLargeAlphabet = 0;
constexpr int kFourLetters = 4;

// The IEEE product as an operator, beside the vector layer's sum and difference.
inline F64x2 operator*(F64x2 a, F64x2 b) { return mul(a, b); }

// Cell j of a row of two-lane cells.
template <class V>
inline V ld(const double* row, int64_t j) {
    return load(row + 2 * j);
}
template <class V>
inline void st(double* row, int64_t j, V v) {
    store(row + 2 * j, v);
}
template <class V>
inline V lanes2(double a, double b) {
    alignas(16) const double t[2] = {a, b};
    return load(t);
}
template <class V>
inline typename V::Mask ld_mask(const double* row, int64_t j) {
    return loadu_mask(row + 2 * j);
}

// A mask lane: all ones (true) or all zeros, stored in a double's place.
inline void put_mask(double* p, bool on) {
    const uint64_t bits = on ? ~uint64_t(0) : 0;
    std::memcpy(p, &bits, sizeof bits);
}

// Sets a cell value past a lane's B length to 0 (ragged bodies: through the live
// masks). The hot loops keep a copy of their own.
template <class V, bool Ragged>
struct Clip {
    const double* live;
    V operator()(V v, int64_t j) const {
        if constexpr (Ragged)
            return keep(ld_mask<V>(live, j), v);
        else
            return v;
    }
};

// What both gap models share: the record, sizes, the work area's layout, the
// lane masks, the per-row weights, the per-lane exponents, scales, failure
// flags and loss bounds, and the closing of forward and backward rows.
template <class V, bool Ragged, int Letters>
struct LanePass {
    static_assert(V::lanes == kLanes, "the soft lane pass runs two lanes");
    using M = typename V::Mask;
    static constexpr bool Small = Letters != kLargeAlphabet;

    SoftInterArgs* A;
    int32_t R, C, N;
    bool local;
    int32_t m[kLanes], n[kLanes];
    int64_t P;   // cells per forward table row (C + 1)
    int64_t Pw;  // cells per weight row and rolling row (C + 2)
    double* tab[3];
    double* wt;
    double* rows[5];
    double* rsum;
    double* rmax;
    double* letter;  // Small: per column j = 0..C + 1 the masks of the N letters; else one row of products
    double* live;    // Ragged: j <= n_l
    double* endc;    // Ragged: j == n_l
    double* srow[2];  // affine: state sums of the previous and current forward row
    int32_t* ex;      // forward row exponents, (R + 1) x lanes
    bool fail[kLanes] = {false, false};
    // The backward account of each lane (partition function, scales, loss bound).
    sd::AccountPolicy policy;
    sd::BackwardAccount acc[kLanes];
    // The backward floor: the diagonal product of a weight and a backward value
    // is rounded on its own, so the smallest weight sets it.
    double floor;

    LanePass(SoftInterArgs* a, int tables, int brows, const sd::AccountPolicy& pol)
        : A(a), R(a->rows), C(a->cols), N(a->alphabet_size), local(a->mode == 1), ex(a->row_exps), policy(pol) {
        for (int l = 0; l < kLanes; ++l) {
            m[l] = a->lens_a[l];
            n[l] = Ragged ? a->lens_b[l] : C;
        }
        P = static_cast<int64_t>(C) + 1;
        Pw = static_cast<int64_t>(C) + 2;
        const int64_t R1 = static_cast<int64_t>(R) + 1;
        double* w = a->scratch;
        for (int t = 0; t < 3; ++t) {
            tab[t] = t < tables ? w : nullptr;
            if (t < tables) w += 2 * R1 * P;
        }
        wt = w;
        w += 2 * R1 * Pw;
        rsum = w;
        w += 2 * R1;
        rmax = w;
        w += 2 * R1;
        for (int k = 0; k < 5; ++k) {
            rows[k] = k < brows ? w : nullptr;
            if (k < brows) w += 2 * Pw;
        }
        letter = w;
        w += 2 * Pw * (Small ? N : 1);
        live = w;
        endc = w + 2 * Pw;
        w += 4 * Pw;
        srow[0] = w;
        srow[1] = w + 2 * Pw;
        double w_min = 1.0;
        for (int64_t k = 0; k < static_cast<int64_t>(N) * N; ++k) {
            const double w = a->exp_matrix[k];
            if (w > 0.0 && w < w_min) w_min = w;
        }
        floor = sd::backward_floor(w_min);
        if constexpr (Small) {
            // All clear, then each lane's B letter j sets its own letter's mask.
            std::fill(letter, letter + 2 * Pw * N, 0.0);
            for (int l = 0; l < kLanes; ++l) {
                const uint8_t* b = a->codes_b[l];
                for (int32_t j = 1; j <= n[l]; ++j) put_mask(letter + 2 * (static_cast<int64_t>(N) * j + b[j - 1]) + l, true);
            }
        }
        if constexpr (Ragged) {
            for (int l = 0; l < kLanes; ++l)
                for (int32_t j = 0; j <= C; ++j) {
                    put_mask(live + 2 * j + l, j <= n[l]);
                    put_mask(endc + 2 * j + l, j == n[l]);
                }
        }
    }

    double* table_row(int t, int32_t i) const { return tab[t] + 2 * P * i; }
    double* weight_row(int32_t i) const { return wt + 2 * Pw * i; }

    Clip<V, Ragged> clipper() const { return {live}; }

    // The alphabet size, a constant in the four-letter bodies.
    int32_t letters() const { return Letters == kFourLetters ? kFourLetters : N; }

    // The letter of A that row i consumes in lane l (letter 0 past the lane's A).
    int32_t letter_a(int l, int32_t i) const { return i <= m[l] ? A->codes_a[l][i - 1] : 0; }

    // The diagonal weights W(i, j) of forward row i, picked column by column
    // inside the row's cell loop, where they are off the horizontal chain, and
    // stored there in the weight table for the backward pass.
    struct RowWeights {
        V wy[kMaskLetters];  // Small: each letter's weight in each lane
        const double* masks;  // Small: the letter masks
        int32_t N;
        const double* row[kLanes];  // else: each lane's matrix row and B letters
        const uint8_t* b[kLanes];
        int32_t n[kLanes];

        V at(int64_t j) const {
            if constexpr (Small) {
                // The masks of different letters never overlap: adding the one
                // kept weight to zeros is exact.
                const double* mj = masks + 2 * N * j;
                V w = keep(loadu_mask(mj), wy[0]);
                for (int32_t y = 1; y < N; ++y) w = w + keep(loadu_mask(mj + 2 * y), wy[y]);
                return w;
            } else {
                const double w0 = !Ragged || j <= n[0] ? row[0][b[0][j - 1]] : 0.0;
                const double w1 = !Ragged || j <= n[1] ? row[1][b[1][j - 1]] : 0.0;
                return lanes2<V>(w0, w1);
            }
        }
    };
    // The weights of row i; also sets W(i, 0) = W(i, C + 1) = 0.
    RowWeights row_weights(int32_t i) const {
        double* W = weight_row(i);
        st(W, 0, set1<V>(0.0));
        st(W, Pw - 1, set1<V>(0.0));
        const double* em = A->exp_matrix;
        const double* r0 = em + static_cast<int64_t>(letter_a(0, i)) * N;
        const double* r1 = em + static_cast<int64_t>(letter_a(1, i)) * N;
        RowWeights rw;
        rw.masks = letter;
        rw.N = letters();
        if constexpr (Small)
            for (int32_t y = 0; y < rw.N; ++y) rw.wy[y] = lanes2<V>(r0[y], r1[y]);
        rw.row[0] = r0;
        rw.row[1] = r1;
        for (int l = 0; l < kLanes; ++l) {
            rw.b[l] = A->codes_b[l];
            rw.n[l] = n[l];
        }
        return rw;
    }

    // The local start mass of row i (in the units of row i - 1); 0 globally.
    V start_mass(int32_t i) const {
        if (!local) return set1<V>(0.0);
        const int32_t* e = ex + 2 * static_cast<int64_t>(i - 1);
        return lanes2<V>(std::ldexp(1.0, -e[0]), std::ldexp(1.0, -e[1]));
    }

    // Closes forward row i (i = 0 never rescales): the range test, the rescaling
    // of the row through scale(factor vector), the row's exponent, sum and maximum.
    template <class Scale>
    void close_forward(int32_t i, V rv, V sumv, Scale&& scale) {
        alignas(16) double r[2], s[2];
        store(r, rv);
        store(s, sumv);
        int32_t k[kLanes] = {0, 0};
        if (i >= 1) {
            for (int l = 0; l < kLanes; ++l)
                if (s[l] != s[l]) fail[l] = true;
            sd::row_rules(rv, fail, k, true);
        }
        if (k[0] != 0 || k[1] != 0) {
            const double f0 = std::ldexp(1.0, -k[0]), f1 = std::ldexp(1.0, -k[1]);
            scale(lanes2<V>(f0, f1));
            r[0] = r[0] * f0;
            r[1] = r[1] * f1;
            s[0] = std::ldexp(s[0], -k[0]);
            s[1] = std::ldexp(s[1], -k[1]);
        }
        for (int l = 0; l < kLanes; ++l) {
            const int32_t e = i == 0 ? 0 : ex[2 * (i - 1) + l] + k[l];
            if (sd::exponent_out_of_range(e)) fail[l] = true;
            ex[2 * i + l] = e;
            rsum[2 * i + l] = s[l];
            rmax[2 * i + l] = r[l];
        }
    }

    // Z = mant * 2^E per lane from the end cell's forward value (global) or the
    // row sums (local); writes log Z. A lane whose Z is unusable fails.
    void partition(const double* end_value) {
        for (int l = 0; l < kLanes; ++l) {
            const sd::Partition z = sd::partition_of(local, end_value[l], ex + l, rsum + l, kLanes, m[l]);
            if (!z.ok) fail[l] = true;
            acc[l] = sd::BackwardAccount(C, policy.K, z, floor);
            A->log_z[l] = z.log_z;
        }
    }

    // The local end mass of backward row i in each lane (0 above the lane's last
    // row and in global mode).
    V end_mass(int32_t i) const {
        double t[kLanes];
        for (int l = 0; l < kLanes; ++l)
            t[l] = i > m[l] ? 0.0 : sd::with_floor(local ? std::ldexp(1.0, -acc[l].f) : 0.0, floor);
        return lanes2<V>(t[0], t[1]);
    }

    // The global end cells of backward row i: column n_l in each lane whose last
    // row is i.
    struct EndCells {
        M row;  // the lanes whose last row is i
        const double* endc;
        int64_t C;
        M at(int64_t j) const {
            if constexpr (Ragged) {
                return mask_and(row, ld_mask<V>(endc, j));
            } else {
                if (j == C) return row;
                return mask_andnot(row, row);
            }
        }
        V set_one(V v, int64_t j) const { return select(at(j), set1<V>(1.0), v); }
    };
    EndCells end_cells(int32_t i) const {
        alignas(16) double t[2];
        put_mask(t, i == m[0]);
        put_mask(t + 1, i == m[1]);
        return {loadu_mask(t), endc, C};
    }

    // Closes backward row i: the range test and rescaling rule per lane (the row
    // through scale(factor vector, floor vector), which also rescales the row's
    // sums; the floor is kept in the lanes that shrink within their rows), then
    // per lane within its rows the account's scales, tests and loss bound (w:
    // what the row's count sums weigh).
    struct Scales {
        sd::RowScales s[kLanes];
        double kf[kLanes] = {1.0, 1.0};  // 2^-k per lane
        bool in[kLanes] = {false, false};  // the row is within the lane's rows
    };
    template <class Scale>
    Scales close_backward(int32_t i, V qv, const sd::CountWeights& w, Scale&& scale) {
        alignas(16) double q[2];
        store(q, qv);
        const double q_pre[kLanes] = {q[0], q[1]};
        int32_t k[kLanes];
        Scales sc;
        if (sd::row_rules(qv, fail, k, false)) {
            double fl[kLanes];
            for (int l = 0; l < kLanes; ++l) {
                sc.kf[l] = std::ldexp(1.0, -k[l]);
                fl[l] = k[l] > 0 && i <= m[l] ? sd::kShrinkFloor : 0.0;
            }
            scale(lanes2<V>(sc.kf[0], sc.kf[1]), lanes2<V>(fl[0], fl[1]));
            q[0] = q[0] * sc.kf[0];
            q[1] = q[1] * sc.kf[1];
        }
        for (int l = 0; l < kLanes; ++l) {
            if (i > m[l]) continue;
            const int32_t ei = ex[2 * i + l];
            const int32_t ep = i >= 1 ? ex[2 * (i - 1) + l] : ei;
            sd::BackwardAccount& a = acc[l];
            if (!a.close_row(i, ei, ep, rmax[2 * i + l], q_pre[l], q[l], 0.0, a.f, k[l], w, policy, sc.s[l])) {
                fail[l] = true;
                a.f = 0;
                continue;
            }
            sc.in[l] = true;
        }
        return sc;
    }

    // Row x of lane l's gradient block.
    double* grad_row(int l, int32_t x) const {
        return A->grad_matrix + static_cast<int64_t>(l) * N * N + static_cast<int64_t>(x) * N;
    }

    // The substitution counts of row i >= 1: the letter sums (already rescaled
    // with the row) times d_i, or (large alphabets) each column's product times
    // d_i 2^-k.
    void add_substitutions(int32_t i, const V* sums, const Scales& sc) {
        for (int l = 0; l < kLanes; ++l) {
            if (!sc.in[l]) continue;
            double* g = grad_row(l, A->codes_a[l][i - 1]);
            const double d = sc.s[l].d;
            if constexpr (Small) {
                sd::add_letter_sums(g, N, [&](int32_t y) { return extract(sums[y], l); }, d);
            } else {
                const double dk = d * sc.kf[l];
                const uint8_t* b = A->codes_b[l];
                for (int32_t j = 1; j <= n[l]; ++j) g[b[j - 1]] = std::fma(dk, letter[2 * j + l], g[b[j - 1]]);
            }
        }
    }

    // The posterior column of the row, per lane.
    void store_posterior(int32_t i, V col) {
        if (!A->posterior) return;
        A->posterior[2 * static_cast<int64_t>(i)] = static_cast<int32_t>(extract(col, 0));
        A->posterior[2 * static_cast<int64_t>(i) + 1] = static_cast<int32_t>(extract(col, 1));
    }

    void clear_outputs() {
        std::fill(A->grad_matrix, A->grad_matrix + static_cast<int64_t>(kLanes) * N * N, 0.0);
    }

    // lane_ok and the gap gradients; a lane whose counts are not all finite is
    // reported failed like any other out-of-range lane.
    void finish(const double (&gaps)[kLanes][4]) {
        for (int l = 0; l < kLanes; ++l) {
            bool ok = !fail[l] && acc[l].within_bounds();
            double* out = A->grad_gaps + 4 * l;
            for (int k = 0; k < 4; ++k) {
                out[k] = gaps[l][k];
                ok = ok && std::isfinite(gaps[l][k]);
            }
            const double* g = A->grad_matrix + static_cast<int64_t>(l) * N * N;
            for (int64_t k = 0; ok && k < static_cast<int64_t>(N) * N; ++k) ok = std::isfinite(g[k]);
            A->lane_ok[l] = ok ? 1 : 0;
        }
    }
};

// ---- linear gaps ----------------------------------------------------------------

// The backward pass's rows R down to 0, each through the row body instantiated
// for what the row is: an inner row (i >= 1) or row 0, with or without the
// posterior, and whether it is a lane's last row in global mode (its end cell).
template <class Row>
void backward_rows(Row& row, int32_t R, const int32_t* m, bool local, bool posterior) {
    auto run_row = [&]<bool Post>(int32_t i) {
        const bool end = !local && (i == m[0] || i == m[1]);
        if (i >= 1) {
            if (end)
                row.template operator()<true, Post, true>(i);
            else
                row.template operator()<true, Post, false>(i);
        } else {
            if (end)
                row.template operator()<false, Post, true>(i);
            else
                row.template operator()<false, Post, false>(i);
        }
    };
    for (int32_t i = R; i >= 0; --i) {
        if (posterior)
            run_row.template operator()<true>(i);
        else
            run_row.template operator()<false>(i);
    }
}

template <class V, bool Ragged, int Letters>
void linear_pass(SoftInterArgs* A) {
    constexpr bool Small = Letters != kLargeAlphabet;
    LanePass<V, Ragged, Letters> L(A, 1, 2, sd::kLaneLinearPolicy);
    const int32_t R = L.R, C = L.C;
    const V zero = set1<V>(0.0), one = set1<V>(1.0);
    const V ga = set1<V>(A->w_extend_a), gb = set1<V>(A->w_extend_b);
    const bool local = L.local;
    const auto clip = L.clipper();

    // Forward.
    {
        double* F0 = L.table_row(0, 0);
        V v = one;
        st(F0, 0, v);
        V sum = zero + v, r = max_keep(zero, v);
        for (int64_t j = 1; j <= C; ++j) {
            if (!local) v = v * ga;
            const V c = clip(v, j);
            st(F0, j, c);
            sum = sum + c;
            r = max_keep(r, c);
        }
        L.close_forward(0, r, sum, [](V) {});
    }
    for (int32_t i = 1; i <= R; ++i) {
        const auto rw = L.row_weights(i);
        const double* Fp = L.table_row(0, i - 1);
        double* Fc = L.table_row(0, i);
        double* W = L.weight_row(i);
        const V s = L.start_mass(i);
        V left = local ? s : ld<V>(Fp, 0) * gb;
        st(Fc, 0, left);
        V sum = left, r = left;
        for (int64_t j = 1; j <= C; ++j) {
            const V w = rw.at(j);
            st(W, j, w);
            const V v = clip(fma(left, ga, sd::linear_diag_up(w, ld<V>(Fp, j - 1), ld<V>(Fp, j), gb, s)), j);
            st(Fc, j, v);
            sum = sum + v;
            r = max_keep(r, v);
            left = v;
        }
        L.close_forward(i, r, sum, [&](V fac) {
            for (int64_t j = 0; j <= C; ++j) st(Fc, j, ld<V>(Fc, j) * fac);
        });
    }
    {
        double endv[kLanes];
        for (int l = 0; l < kLanes; ++l) endv[l] = L.table_row(0, L.m[l])[2 * L.n[l] + l];
        L.partition(endv);
    }

    // Backward with the counts.
    double* Bc = L.rows[0];
    double* Bn = L.rows[1];
    std::fill(Bc, Bc + 2 * L.Pw, 0.0);
    std::fill(Bn, Bn + 2 * L.Pw, 0.0);
    L.clear_outputs();
    sd::LinearCounts counts[kLanes];
    const sd::CountWeights weights{A->w_extend_a + 1.0, A->w_extend_b, static_cast<double>(A->alphabet_size)};
    const int32_t NL = Small ? L.letters() : 0;

    // One backward row: Inner (i >= 1: vertical and diagonal counts), Post (the
    // posterior is wanted), End (a lane ends in this row, global).
    auto row = [&]<bool Inner, bool Post, bool End>(int32_t i) {
        // Everything the cell loop reads, in locals: the loop's vector stores
        // may alias anything reached through a reference.
        double* const bc = Bc;
        const double* const bn = Bn;
        const double* const Fi = L.table_row(0, i);
        const double* const Fp = Inner ? L.table_row(0, i - 1) : nullptr;
        const double* const Wn = i < R ? L.weight_row(i + 1) : bn;  // Bn is all 0 below row R
        const double* const Wi = Inner ? L.weight_row(i) : nullptr;
        double* const masks = L.letter;
        const int32_t nl = NL;
        const auto cl = clip;
        const V z = zero, gv = gb;
        const V t = L.end_mass(i);
        // Local: no path steps right along row 0 or down column 0.
        const V gh = local && i == 0 ? z : ga;
        const auto ends = L.end_cells(i);
        V right = z, H = z, Vs = z, q = z;
        V best = set1<V>(-1.0), col = z, jv = set1<V>(static_cast<double>(C));
        V acc[kMaskLetters];
        for (int32_t y = 0; y < nl; ++y) acc[y] = z;
        for (int64_t j = C; j >= 1; --j) {
            V u = ld<V>(Wn, j + 1) * ld<V>(bn, j + 1);
            u = fma(ld<V>(bn, j), gv, u);
            u = u + t;
            V b = fma(right, gh, u);
            if constexpr (End) b = ends.set_one(b, j);
            b = cl(b, j);
            st(bc, j, b);
            q = max_keep(q, b);
            if constexpr (Post) {
                const V val = (b - right * gh) * ld<V>(Fi, j);
                const auto ge = cmpge(val, best);
                best = select(ge, val, best);
                col = select(ge, jv, col);
                jv = jv - set1<V>(1.0);
            }
            H = fma(ld<V>(Fi, j - 1), b, H);
            if constexpr (Inner) {
                Vs = fma(ld<V>(Fp, j), b, Vs);
                const V p = (ld<V>(Fp, j - 1) * ld<V>(Wi, j)) * b;
                if constexpr (Small) {
                    const double* mj = masks + 2 * nl * j;
                    for (int32_t y = 0; y < nl; ++y) acc[y] = acc[y] + keep(loadu_mask(mj + 2 * y), p);
                } else {
                    st(masks, j, p);
                }
            }
            right = b;
        }
        {
            V u = ld<V>(Wn, 1) * ld<V>(bn, 1);
            if (!local) u = fma(ld<V>(bn, 0), gv, u);
            u = u + t;
            const V b = fma(right, gh, u);
            st(bc, 0, b);
            q = max_keep(q, b);
            if constexpr (Post) {
                const V val = (b - right * gh) * ld<V>(Fi, 0);
                const auto ge = cmpge(val, best);
                best = select(ge, val, best);
                col = select(ge, z, col);
            }
            if constexpr (Inner)
                if (!local) Vs = fma(ld<V>(Fp, 0), b, Vs);
        }
        if constexpr (Post) L.store_posterior(i, col);
        const auto sc = L.close_backward(i, q, weights, [&](V fac, V fl) {
            for (int64_t j = 0; j <= C; ++j) st(Bc, j, cl(fma(ld<V>(Bc, j), fac, fl), j));
            H = H * fac;
            Vs = Vs * fac;
            for (int32_t y = 0; y < NL; ++y) acc[y] = acc[y] * fac;
        });
        sd::add_linear_rows(counts, sc.in, !(local && i == 0), Inner, H, Vs, A->w_extend_a, A->w_extend_b, sc.s,
                            L.policy);
        if constexpr (Inner) L.add_substitutions(i, acc, sc);
        std::swap(Bc, Bn);
    };
    backward_rows(row, R, L.m, local, A->posterior != nullptr);
    double gaps[kLanes][4];
    for (int l = 0; l < kLanes; ++l) {
        gaps[l][0] = 0.0;
        gaps[l][1] = -counts[l].ext_a;
        gaps[l][2] = 0.0;
        gaps[l][3] = -counts[l].ext_b;
    }
    L.finish(gaps);
}

// ---- affine gaps ----------------------------------------------------------------

template <class V, bool Ragged, int Letters>
void affine_pass(SoftInterArgs* A) {
    constexpr bool Small = Letters != kLargeAlphabet;
    LanePass<V, Ragged, Letters> L(A, 3, 5, sd::kLaneAffinePolicy);
    const int32_t R = L.R, C = L.C;
    const V zero = set1<V>(0.0), one = set1<V>(1.0);
    const V ga = set1<V>(A->w_extend_a), gb = set1<V>(A->w_extend_b);
    const V goa = set1<V>(A->w_open_a), gob = set1<V>(A->w_open_b);
    const bool local = L.local;
    const auto clip = L.clipper();

    // Forward: M, X, Y whole; the state sums of the previous row in a rolling row.
    double* Sp = L.srow[0];
    double* Sc = L.srow[1];
    {
        double* M0 = L.table_row(0, 0);
        double* X0 = L.table_row(1, 0);
        double* Y0 = L.table_row(2, 0);
        V sum = zero, r = zero;
        V y = goa;
        for (int64_t j = 0; j <= C; ++j) {
            V mv = zero, yv = zero;
            if (local) {
                mv = one;
            } else if (j == 0) {
                mv = one;
            } else {
                if (j >= 2) y = y * ga;
                yv = y;
            }
            mv = clip(mv, j);
            yv = clip(yv, j);
            st(M0, j, mv);
            st(X0, j, zero);
            st(Y0, j, yv);
            const V s = (mv + zero) + yv;
            st(Sp, j, s);
            sum = sum + s;
            r = max_keep(r, s);
        }
        L.close_forward(0, r, sum, [](V) {});
    }
    for (int32_t i = 1; i <= R; ++i) {
        const auto rw = L.row_weights(i);
        const double* Mp = L.table_row(0, i - 1);
        const double* Xp = L.table_row(1, i - 1);
        const double* Yp = L.table_row(2, i - 1);
        double* Mc = L.table_row(0, i);
        double* Xc = L.table_row(1, i);
        double* Yc = L.table_row(2, i);
        double* W = L.weight_row(i);
        const V s = L.start_mass(i);
        V mv, xv, yv = zero;
        if (local) {
            mv = s;
            xv = zero;
        } else {
            mv = zero;
            xv = sd::affine_x_step(ld<V>(Mp, 0), ld<V>(Yp, 0), ld<V>(Xp, 0), gob, gb);
        }
        st(Mc, 0, mv);
        st(Xc, 0, xv);
        st(Yc, 0, yv);
        V sv = sd::state_sum(mv, xv, yv);
        st(Sc, 0, sv);
        V sum = sv, r = sv;
        for (int64_t j = 1; j <= C; ++j) {
            const V y = fma(mv + xv, goa, yv * ga);
            const V x = sd::affine_x_step(ld<V>(Mp, j), ld<V>(Yp, j), ld<V>(Xp, j), gob, gb);
            const V w = rw.at(j);
            st(W, j, w);
            const V mm = sd::affine_m_step(ld<V>(Sp, j - 1), w, s);
            mv = clip(mm, j);
            xv = clip(x, j);
            yv = clip(y, j);
            st(Mc, j, mv);
            st(Xc, j, xv);
            st(Yc, j, yv);
            sv = sd::state_sum(mv, xv, yv);
            st(Sc, j, sv);
            sum = sum + sv;
            r = max_keep(r, sv);
        }
        L.close_forward(i, r, sum, [&](V fac) {
            for (int64_t j = 0; j <= C; ++j) {
                st(Mc, j, ld<V>(Mc, j) * fac);
                st(Xc, j, ld<V>(Xc, j) * fac);
                st(Yc, j, ld<V>(Yc, j) * fac);
                st(Sc, j, ld<V>(Sc, j) * fac);
            }
        });
        std::swap(Sp, Sc);
    }
    {
        double endv[kLanes];
        for (int l = 0; l < kLanes; ++l) {
            const int64_t c = 2 * L.n[l] + l;
            endv[l] = (L.table_row(0, L.m[l])[c] + L.table_row(1, L.m[l])[c]) + L.table_row(2, L.m[l])[c];
        }
        L.partition(endv);
    }

    // Backward with the counts: BM, BX, BY of this row, BM and BX of the row below.
    double* BMc = L.rows[0];
    double* BXc = L.rows[1];
    double* BY = L.rows[2];
    double* BMn = L.rows[3];
    double* BXn = L.rows[4];
    for (int k = 0; k < 5; ++k) std::fill(L.rows[k], L.rows[k] + 2 * L.Pw, 0.0);
    L.clear_outputs();
    sd::AffineCounts counts[kLanes];
    const sd::CountWeights weights{A->w_open_a + 3.0, A->w_open_b, static_cast<double>(A->alphabet_size)};
    const int32_t NL = Small ? L.letters() : 0;

    auto row = [&]<bool Inner, bool Post, bool End>(int32_t i) {
        // Everything the cell loop reads, in locals (see the linear body).
        double* const bmc = BMc;
        double* const bxc = BXc;
        double* const byc = BY;
        const double* const bmn = BMn;
        const double* const bxn_row = BXn;
        const double* const Mi = L.table_row(0, i);
        const double* const Xi = L.table_row(1, i);
        const double* const Yi = L.table_row(2, i);
        const double* const Mp = Inner ? L.table_row(0, i - 1) : nullptr;
        const double* const Xp = Inner ? L.table_row(1, i - 1) : nullptr;
        const double* const Yp = Inner ? L.table_row(2, i - 1) : nullptr;
        const double* const Wn = i < R ? L.weight_row(i + 1) : bmn;  // BMn is all 0 below row R
        const double* const Wi = Inner ? L.weight_row(i) : nullptr;
        double* const masks = L.letter;
        const int32_t nl = NL;
        const auto cl = clip;
        const V z = zero, gbv = gb, gobv = gob;
        const V t = L.end_mass(i);
        // Local: no path steps right along row 0 or down column 0.
        const V gh = local && i == 0 ? z : ga;
        const V goh = local && i == 0 ? z : goa;
        const auto ends = L.end_cells(i);
        V by_r = z, yby_r = z;  // BY and Y x BY of the cell to the right
        V Ha = z, Vb = z, Oa = z, Ob = z, q = z;
        V best = set1<V>(-1.0), col = z, jv = set1<V>(static_cast<double>(C));
        V acc[kMaskLetters];
        for (int32_t y = 0; y < nl; ++y) acc[y] = z;
        for (int64_t j = C; j >= 1; --j) {
            const V D = t + ld<V>(Wn, j + 1) * ld<V>(bmn, j + 1);
            const V bxn = ld<V>(bxn_row, j);
            V ex = fma(bxn, gbv, D);
            V op = fma(bxn, gobv, D);
            if constexpr (End) {
                ex = ends.set_one(ex, j);
                op = ends.set_one(op, j);
            }
            const V bx = cl(fma(by_r, goh, ex), j);
            const V bm = cl(fma(by_r, goh, op), j);
            const V by = cl(fma(by_r, gh, op), j);
            st(bxc, j, bx);
            st(bmc, j, bm);
            st(byc, j, by);
            q = max_keep(q, (bm + bx) + by);
            const V mi = ld<V>(Mi, j), xi = ld<V>(Xi, j), yi = ld<V>(Yi, j);
            const V yby = by * yi;
            if constexpr (Post) {
                const V val = (fma(bm, mi, bx * xi) + yby) - yby_r;
                const auto ge = cmpge(val, best);
                best = select(ge, val, best);
                col = select(ge, jv, col);
                jv = jv - set1<V>(1.0);
            }
            Ha = Ha + yby;
            Vb = Vb + xi * bx;
            Oa = fma(ld<V>(Mi, j - 1) + ld<V>(Xi, j - 1), by, Oa);
            if constexpr (Inner) {
                Ob = fma(ld<V>(Mp, j) + ld<V>(Yp, j), bx, Ob);
                const V p = sd::affine_diag_count(ld<V>(Xp, j - 1), ld<V>(Mp, j - 1), ld<V>(Yp, j - 1), ld<V>(Wi, j), bm);
                if constexpr (Small) {
                    const double* mj = masks + 2 * nl * j;
                    for (int32_t y = 0; y < nl; ++y) acc[y] = acc[y] + keep(loadu_mask(mj + 2 * y), p);
                } else {
                    st(masks, j, p);
                }
            }
            by_r = by;
            yby_r = yby;
        }
        {
            // Column 0 (never past a lane's B length, never an end cell).
            const V D = t + ld<V>(Wn, 1) * ld<V>(BMn, 1);
            const V bxn = ld<V>(BXn, 0);
            const V ex = local ? D : fma(bxn, gb, D);
            const V op = local ? D : fma(bxn, gob, D);
            const V bx = fma(by_r, goh, ex);
            const V bm = fma(by_r, goh, op);
            const V by = fma(by_r, gh, op);
            st(BXc, 0, bx);
            st(BMc, 0, bm);
            st(BY, 0, by);
            q = max_keep(q, (bm + bx) + by);
            const V mi = ld<V>(Mi, 0), xi = ld<V>(Xi, 0), yi = ld<V>(Yi, 0);
            if constexpr (Post) {
                const V val = (fma(bm, mi, bx * xi) + by * yi) - yby_r;
                const auto ge = cmpge(val, best);
                best = select(ge, val, best);
                col = select(ge, zero, col);
            }
            Vb = Vb + xi * bx;
            if constexpr (Inner)
                if (!local) Ob = fma(ld<V>(Mp, 0) + ld<V>(Yp, 0), bx, Ob);
        }
        if constexpr (Post) L.store_posterior(i, col);
        const auto sc = L.close_backward(i, q, weights, [&](V fac, V fl) {
            for (int64_t j = 0; j <= C; ++j) {
                st(BMc, j, cl(fma(ld<V>(BMc, j), fac, fl), j));
                st(BXc, j, cl(fma(ld<V>(BXc, j), fac, fl), j));
                st(BY, j, cl(fma(ld<V>(BY, j), fac, fl), j));
            }
            Ha = Ha * fac;
            Vb = Vb * fac;
            Oa = Oa * fac;
            Ob = Ob * fac;
            for (int32_t y = 0; y < NL; ++y) acc[y] = acc[y] * fac;
        });
        sd::add_affine_rows(counts, sc.in, !(local && i == 0), Inner, Ha, Oa, Vb, Ob, A->w_open_a, A->w_open_b, sc.s,
                            L.policy);
        if constexpr (Inner) L.add_substitutions(i, acc, sc);
        std::swap(BMc, BMn);
        std::swap(BXc, BXn);
    };
    backward_rows(row, R, L.m, local, A->posterior != nullptr);
    double gaps[kLanes][4];
    for (int l = 0; l < kLanes; ++l) {
        gaps[l][0] = -counts[l].open_a;
        gaps[l][1] = -counts[l].ext_a;
        gaps[l][2] = -counts[l].open_b;
        gaps[l][3] = -counts[l].ext_b;
    }
    L.finish(gaps);
}

template <class V, bool Ragged>
void linear_body(SoftInterArgs* A) {
    if (A->alphabet_size == kFourLetters)
        linear_pass<V, Ragged, kFourLetters>(A);
    else if (A->alphabet_size <= kMaskLetters)
        linear_pass<V, Ragged, kMaskLetters>(A);
    else
        linear_pass<V, Ragged, kLargeAlphabet>(A);
}
template <class V, bool Ragged>
void affine_body(SoftInterArgs* A) {
    if (A->alphabet_size == kFourLetters)
        affine_pass<V, Ragged, kFourLetters>(A);
    else if (A->alphabet_size <= kMaskLetters)
        affine_pass<V, Ragged, kMaskLetters>(A);
    else
        affine_pass<V, Ragged, kLargeAlphabet>(A);
}

}  // namespace

void soft_fb_inter_linear(SoftInterArgs* A) { linear_body<F64x2, false>(A); }
void soft_fb_inter_linear_ragged(SoftInterArgs* A) { linear_body<F64x2, true>(A); }
void soft_fb_inter_affine(SoftInterArgs* A) { affine_body<F64x2, false>(A); }
void soft_fb_inter_affine_ragged(SoftInterArgs* A) { affine_body<F64x2, true>(A); }

void soft_fb_inter(SoftInterArgs* A) {
    if (A->linear != 0) {
        if (A->lens_b == nullptr) return soft_fb_inter_linear(A);
        return soft_fb_inter_linear_ragged(A);
    }
    if (A->lens_b == nullptr) return soft_fb_inter_affine(A);
    return soft_fb_inter_affine_ragged(A);
}

}  // namespace varkel::VARKEL_ISA_NS

#endif
