/*
 * Runs one soft forward–backward pass for a single pair on the calling thread and packs the score,
 * gradient and optional posterior into SoftFreeResult. run_soft_free prepares the call and parses
 * soft_impl between encoding and kernel parsing, so faults are reported in that order. It then
 * hands the full or banded aligner to soft_on, which configures it, loads the problem and runs the
 * pass on a workspace local to the call.
 */
#include "pair/free_soft.hpp"

#include "model/instances.hpp"
#include "model/settings.hpp"
#include "model/table_alloc.hpp"
#include "pair/free_setup.hpp"
#include "soft/soft_rows.hpp"

namespace varkel {

namespace {

template <typename Aligner, typename T>
SoftFreeResult soft_on(Aligner& al, FreeCall& call, const AlignParams& params, int32_t band, int32_t impl,
                       double temperature, bool want_posterior) {
    DpWorkspace<T> ws;
    configure_free_aligner(al, call.isa_level);
    al.soft_impl = impl;
    al.set_soft_temperature(temperature);
    load_free_problem(al, call, params, band);
    // want_posterior is raised only around compute_forward_back and is cleared right after it.
    al.want_posterior = want_posterior ? 1 : 0;
    al.compute_forward_back(ws);
    al.want_posterior = 0;
    al.soft_valid = 1;

    SoftFreeResult res(*params.alphabet);
    res.score = al.score();
    res.scaled_used = al.scaled_used != 0;
    res.grad_from_pass = al.soft_grad_cached != 0;
    // When the pass already left a gradient, it is added from that cache. Otherwise the expected
    // counts are computed from the tables in ws, so ws must still hold them at this point.
    if (al.soft_grad_cached)
        al.add_cached_soft_grad(res.grad);
    else
        al.add_soft_counts(ws, res.grad);
    // The posterior is copied out only when requested; otherwise res.posterior stays empty.
    if (want_posterior) res.posterior = al.posterior;
    return res;
}

}  // namespace

template <typename T, int Gap, int Mode>
SoftFreeResult run_soft_free(std::string_view seq_a, std::string_view seq_b, const AlignParams& params,
                             int32_t band, std::string_view aligned_a, std::string_view aligned_b,
                             std::string_view kernel, std::string_view soft_impl, double temperature,
                             bool want_posterior) try {
    // impl is assigned only inside the callback, which runs after encoding. kSoftScaled is just
    // its start value: the parse either overwrites it or throws.
    int32_t impl = kSoftScaled;
    FreeCall call = prepare_free_call(seq_a, seq_b, params, band, aligned_a, aligned_b, kernel,
                                      [&] { impl = parse_soft_impl(soft_impl); });
    if (call.banded) {
        BandedPairAligner<T, Gap, Mode> al;
        // T is passed explicitly because soft_on cannot deduce it from its arguments.
        return soft_on<decltype(al), T>(al, call, params, band, impl, temperature, want_posterior);
    }
    PairAligner<T, Gap, Mode> al;
    return soft_on<decltype(al), T>(al, call, params, band, impl, temperature, want_posterior);
} catch (const TableAllocError& e) {
    rethrow_naming_pair(e, "the pair", seq_a.size(), seq_b.size());
}

#define VARKEL_INSTANTIATE_SOFT_FREE(T, G, M)                                                               \
    template SoftFreeResult run_soft_free<T, G, M>(std::string_view, std::string_view, const AlignParams&, \
                                                   int32_t, std::string_view, std::string_view,           \
                                                   std::string_view, std::string_view, double, bool);
VARKEL_ALIGNER_INSTANCES(VARKEL_INSTANTIATE_SOFT_FREE)
#undef VARKEL_INSTANTIATE_SOFT_FREE

}  // namespace varkel
