// The free scoring and hard-gradient functions, registered per scalar type:
// float32 under the plain names, float64 under the names suffixed "_double".
#include <string>

#include "bindings/common.hpp"
#include "model/settings.hpp"
#include "pair/free_functions.hpp"

namespace varkel::py {

namespace {

// A plain function template, so each (T, Gap, Mode) instance of free_score has an address that
// m.def can bind. The score comes back as double whatever T is.
template <typename T, int Gap, int Mode>
double score_fn(std::string_view seq_a, std::string_view seq_b, const AlignParams& params, int32_t band,
                std::string_view aligned_a, std::string_view aligned_b, std::string_view kernel) {
    return free_score<T, Gap, Mode>(seq_a, seq_b, params, band, aligned_a, aligned_b, kernel);
}

// Unpacks free_hard_grad's ScoreAndGrad into the Python tuple. make_score_grad_tuple takes the
// gradient first and the score second, the reverse of the tuple it builds.
template <typename T, int Gap, int Mode>
nb::tuple grad_fn(std::string_view seq_a, std::string_view seq_b, const AlignParams& params, int32_t band,
                  std::string_view aligned_a, std::string_view aligned_b, std::string_view kernel) {
    ScoreAndGrad r = free_hard_grad<T, Gap, Mode>(seq_a, seq_b, params, band, aligned_a, aligned_b, kernel);
    return make_score_grad_tuple(r.grad, r.score);
}

}  // namespace

template <typename T>
void register_free_functions(nb::module_& m, const char* suffix) {
    const std::string sfx = suffix;
    // Every function gets the same argument names and defaults (band 0, empty aligned strings,
    // kernel "auto"); only the base name, the suffix and the doc differ. For example, base
    // "nw_score" with suffix "_double" becomes nw_score_double.
    auto def = [&](const char* base, auto fn, const char* doc) {
        const std::string name = std::string(base) + sfx;
        m.def(name.c_str(), fn, "seq_a"_a, "seq_b"_a, "params"_a, "band"_a = 0, "aligned_a"_a = "",
              "aligned_b"_a = "", "kernel"_a = "auto", doc);
    };
    // Each (Gap, Mode) pair is registered twice, once as a score function and once as a gradient
    // function, so the four modes give eight names per scalar type.
    def("nw_score", &score_fn<T, kLinear, kGlobal>, "Needleman-Wunsch global alignment score (linear gap penalty).");
    def("sw_score", &score_fn<T, kLinear, kLocal>, "Smith-Waterman local alignment score (linear gap penalty).");
    def("nw_score_affine", &score_fn<T, kAffine, kGlobal>,
        "Needleman-Wunsch global alignment score (affine gap penalty).");
    def("sw_score_affine", &score_fn<T, kAffine, kLocal>,
        "Smith-Waterman local alignment score (affine gap penalty).");
    def("brindel", &grad_fn<T, kLinear, kGlobal>,
        "NW global: returns (score, AlignParams grad) \xe2\x80\x94 hard subgradient (linear gap).");
    def("sw_grad", &grad_fn<T, kLinear, kLocal>,
        "SW local: returns (score, AlignParams grad) \xe2\x80\x94 hard subgradient (linear gap).");
    def("nw_affine_grad", &grad_fn<T, kAffine, kGlobal>,
        "NW global: returns (score, AlignParams grad) \xe2\x80\x94 hard subgradient (affine gap).");
    def("sw_affine_grad", &grad_fn<T, kAffine, kLocal>,
        "SW local: returns (score, AlignParams grad) \xe2\x80\x94 hard subgradient (affine gap).");
}

// Only the float and double instances exist, registered with the suffixes "" and "_double".
template void register_free_functions<float>(nb::module_&, const char*);
template void register_free_functions<double>(nb::module_&, const char*);

}  // namespace varkel::py
