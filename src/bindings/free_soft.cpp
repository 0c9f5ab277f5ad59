// The free soft-gradient functions as Python sees them, in float32 (plain names)
// and float64 ("_double") instances.
#include <string>

#include "bindings/common.hpp"
#include "model/settings.hpp"
#include "pair/free_soft.hpp"

namespace varkel::py {

namespace {

// Appended after the first line of every soft function's doc, so all four functions share one
// description of soft_impl and temperature.
constexpr const char* kSoftDocTail =
    "\n\n"
    "soft_impl: \"scaled\" (default), \"scaled_or_log\" or \"log\" (see SeqPairBatch.soft_impl).\n"
    "temperature: tau > 0; returns tau * log Z(params / tau) and the expected counts under params / tau "
    "(see SeqPairBatch.soft_temperature).";

// Binds one soft-gradient function under `name`, with the first doc line followed by the shared
// tail. The lambda forwards all nine arguments to soft_grad_free. Defaults: band 0, empty aligned
// strings, kernel "auto", soft_impl "scaled" and temperature 1.0.
template <typename T, int Gap, int Mode>
void def_soft(nb::module_& m, const std::string& name, const char* first_line) {
    const std::string doc = std::string(first_line) + kSoftDocTail;
    m.def(
        name.c_str(),
        [](std::string_view seq_a, std::string_view seq_b, const AlignParams& params, int32_t band,
           std::string_view aligned_a, std::string_view aligned_b, std::string_view kernel,
           std::string_view soft_impl, double temperature) {
            // soft_grad_free yields (score, grad), but make_score_grad_tuple takes the gradient
            // first; the Python tuple is still (score, gradient copy).
            auto [score, grad] = soft_grad_free<T, Gap, Mode>(seq_a, seq_b, params, band, aligned_a, aligned_b,
                                                              kernel, soft_impl, temperature);
            return make_score_grad_tuple(grad, score);
        },
        "seq_a"_a, "seq_b"_a, "params"_a, "band"_a = 0, "aligned_a"_a = "", "aligned_b"_a = "",
        "kernel"_a = "auto", "soft_impl"_a = "scaled", "temperature"_a = 1.0, doc.c_str());
}

// Runs run_soft_free with its final argument true and exposes every field of the result as a dict.
// grad is copied into a new Python AlignParams. posterior goes through nanobind's STL casters. The
// two flags tell whether the scaled pass produced the result and whether the pass itself left the
// gradient.
template <typename T, int Gap, int Mode>
nb::dict soft_pass_dict(std::string_view seq_a, std::string_view seq_b, const AlignParams& params, int32_t band,
                        std::string_view aligned_a, std::string_view aligned_b, std::string_view kernel,
                        std::string_view soft_impl, double temperature) {
    SoftFreeResult r = run_soft_free<T, Gap, Mode>(seq_a, seq_b, params, band, aligned_a, aligned_b, kernel,
                                                   soft_impl, temperature, true);
    nb::dict d;
    d["score"] = r.score;
    d["grad"] = nb::cast(r.grad, nb::rv_policy::copy);
    d["posterior"] = nb::cast(r.posterior);
    d["scaled_used"] = r.scaled_used;
    d["grad_from_pass"] = r.grad_from_pass;
    return d;
}

// Turns the runtime gap and mode codes into a compile-time instance. Any gap other than kLinear
// takes the affine branch, and any mode other than kGlobal takes the local branch. The codes are
// expected as parse_gap_model and parse_mode produce them.
template <typename T>
nb::dict soft_pass_typed(int32_t gap, int32_t mode, std::string_view a, std::string_view b, const AlignParams& p,
                         int32_t band, std::string_view aa, std::string_view ab, std::string_view kernel,
                         std::string_view impl, double temp) {
    if (gap == kLinear)
        return mode == kGlobal ? soft_pass_dict<T, kLinear, kGlobal>(a, b, p, band, aa, ab, kernel, impl, temp)
                               : soft_pass_dict<T, kLinear, kLocal>(a, b, p, band, aa, ab, kernel, impl, temp);
    return mode == kGlobal ? soft_pass_dict<T, kAffine, kGlobal>(a, b, p, band, aa, ab, kernel, impl, temp)
                           : soft_pass_dict<T, kAffine, kLocal>(a, b, p, band, aa, ab, kernel, impl, temp);
}

}  // namespace

// Registers the four soft-gradient names with the suffix appended; for "_double", nw_soft_grad
// becomes nw_soft_grad_double.
template <typename T>
void register_soft_free_functions(nb::module_& m, const char* suffix) {
    const std::string s = suffix;
    def_soft<T, kLinear, kGlobal>(m, "nw_soft_grad" + s,
                                  "NW global: returns (log_Z, AlignParams grad) \u2014 soft gradient (linear gap).");
    def_soft<T, kLinear, kLocal>(m, "sw_soft_grad" + s,
                                 "SW local: returns (log_Z, AlignParams grad) \u2014 soft gradient (linear gap).");
    def_soft<T, kAffine, kGlobal>(m, "nw_affine_soft_grad" + s,
                                  "NW global: returns (log_Z, AlignParams grad) \u2014 soft gradient (affine gap).");
    def_soft<T, kAffine, kLocal>(m, "sw_affine_soft_grad" + s,
                                 "SW local: returns (log_Z, AlignParams grad) \u2014 soft gradient (affine gap).");
}

// Only float and double are instantiated, matching the suffixes "" and "_double".
template void register_soft_free_functions<float>(nb::module_& m, const char* suffix);
template void register_soft_free_functions<double>(nb::module_& m, const char* suffix);

// _soft_pass takes the gap model and mode as strings and parses them once. It picks the scalar
// type at run time from double_precision, which defaults to true, whereas the plain-named public
// soft functions are the float instances.
void register_soft_diagnostics(nb::module_& m) {
    m.def(
        "_soft_pass",
        [](std::string_view seq_a, std::string_view seq_b, const AlignParams& params, std::string_view gap_model,
           std::string_view mode, int32_t band, std::string_view aligned_a, std::string_view aligned_b,
           std::string_view kernel, std::string_view soft_impl, double temperature, bool double_precision) {
            const int32_t gap = parse_gap_model(gap_model);
            const int32_t md = parse_mode(mode);
            // Both precisions share one argument list; only the template argument of
            // soft_pass_typed differs.
            return double_precision ? soft_pass_typed<double>(gap, md, seq_a, seq_b, params, band, aligned_a,
                                                              aligned_b, kernel, soft_impl, temperature)
                                    : soft_pass_typed<float>(gap, md, seq_a, seq_b, params, band, aligned_a,
                                                             aligned_b, kernel, soft_impl, temperature);
        },
        "seq_a"_a, "seq_b"_a, "params"_a, "gap_model"_a = "linear", "mode"_a = "global", "band"_a = 0,
        "aligned_a"_a = "", "aligned_b"_a = "", "kernel"_a = "auto", "soft_impl"_a = "scaled",
        "temperature"_a = 1.0, "double_precision"_a = true,
        "Internal diagnostic: one soft pass as the free soft functions run it, returned as a dict with the "
        "score, the gradient, the posterior columns, whether the scaled pass produced the result and whether the "
        "pass itself left the gradient. Not a stable interface.");
}

}  // namespace varkel::py
