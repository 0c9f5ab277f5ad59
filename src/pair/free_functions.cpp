/*
 * Defines the free score and hard-gradient functions for each (T, Gap, Mode) instance that
 * VARKEL_ALIGNER_INSTANCES lists. Each call prepares the problem once, then chooses the banded
 * aligner when a band or guide was given and the full aligner otherwise. It runs that aligner on a
 * workspace local to the call. On a table allocation failure it rethrows the error naming "the
 * pair" with the two input lengths.
 */
#include "pair/free_functions.hpp"

#include "model/instances.hpp"
// The fills and path readers are instantiated in src/dp/.
#include "model/table_alloc.hpp"
#include "pair/free_setup.hpp"

namespace varkel {

template <typename T, int Gap, int Mode>
double free_score(std::string_view seq_a, std::string_view seq_b, const AlignParams& params, int32_t band,
                  std::string_view aligned_a, std::string_view aligned_b, std::string_view kernel) try {
    // prepare_free_call reports argument faults before any aligner or table exists. call.banded is
    // true when band > 0 or the aligned strings produced a guide.
    FreeCall call = prepare_free_call(seq_a, seq_b, params, band, aligned_a, aligned_b, kernel);
    DpWorkspace<T> ws;
    if (!call.banded) {
        PairAligner<T, Gap, Mode> al;
        configure_free_aligner(al, call.isa_level);
        load_free_problem(al, call, params, band);
        // This is a score-only fill: no traceback or gradient is read, so only the score is
        // returned.
        return al.compute_score_only(ws);
    }
    BandedPairAligner<T, Gap, Mode> al;
    configure_free_aligner(al, call.isa_level);
    load_free_problem(al, call, params, band);
    return al.compute_score_only(ws);
} catch (const TableAllocError& e) {
    // The lengths are those of the raw input strings. An error that already names a pair is
    // rethrown unchanged.
    rethrow_naming_pair(e, "the pair", seq_a.size(), seq_b.size());
}

template <typename T, int Gap, int Mode>
ScoreAndGrad free_hard_grad(std::string_view seq_a, std::string_view seq_b, const AlignParams& params,
                            int32_t band, std::string_view aligned_a, std::string_view aligned_b,
                            std::string_view kernel) try {
    FreeCall call = prepare_free_call(seq_a, seq_b, params, band, aligned_a, aligned_b, kernel);
    DpWorkspace<T> ws;
    // The same steps on the full or the banded aligner.
    auto run = [&](auto& al) {
        configure_free_aligner(al, call.isa_level);
        load_free_problem(al, call, params, band);
        al.compute_viterbi(ws);
        // The gradient is built over the alphabet of params, so the counts line up with its
        // entries.
        ScoreAndGrad r{0.0, AlignParams(*params.alphabet)};
        al.add_hard_counts(ws, r.grad);
        r.score = al.score();
        return r;
    };
    if (!call.banded) {
        PairAligner<T, Gap, Mode> al;
        return run(al);
    }
    BandedPairAligner<T, Gap, Mode> al;
    return run(al);
} catch (const TableAllocError& e) {
    rethrow_naming_pair(e, "the pair", seq_a.size(), seq_b.size());
}

#define VARKEL_FREE(T, G, M)                                                                                     \
    template double free_score<T, G, M>(std::string_view, std::string_view, const AlignParams&, int32_t,         \
                                        std::string_view, std::string_view, std::string_view);                   \
    template ScoreAndGrad free_hard_grad<T, G, M>(std::string_view, std::string_view, const AlignParams&, int32_t, \
                                                  std::string_view, std::string_view, std::string_view);

// Instantiates both functions for every combination the macro lists, which lets the header's
// declarations link.
VARKEL_ALIGNER_INSTANCES(VARKEL_FREE)
#undef VARKEL_FREE

}  // namespace varkel
