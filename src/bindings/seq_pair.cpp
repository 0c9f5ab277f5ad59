// Python classes of the single pair: SeqPair (float32 DP) and SeqPairDouble
// (float64 DP). Both are built from one template; every text is the same.
#include <string>
#include <string_view>
#include <utility>

#include "bindings/common.hpp"
#include "kernels/isa_level.hpp"
#include "model/settings.hpp"
#include "pair/seq_pair.hpp"

namespace varkel::py {

namespace {

// Used both as the class docstring and as the docstring of __init__.
constexpr const char* kPairDoc =
    "One sequence pair, aligned on the calling thread.\n\n"
    "gap_model (\"affine\" or \"linear\"), mode (\"global\" or \"local\") and grad_mode (\"hard\", \"soft\" or "
    "\"none\") fix the problem type. kernel is \"auto\" (default), \"scalar_fallback\", \"sse2\", \"avx2\", "
    "\"avx512\" or \"neon\": a speed setting that leaves the Viterbi path bit-exact. traceback is as for "
    "SeqPairBatch.\n\n"
    "A pair taken from a batch (batch[i]) is a view of that batch's pair i: its results are the batch's, and its "
    "settings (params, fill, soft options, hb_cutoff) are the batch's and are set on the batch.";

// SeqPair and SeqPairDouble both come from this one body, instantiated with T as float or double.
// Every Python method is a thin lambda over SeqPairT<T>, so behaviour and texts are the same for
// both classes.
template <typename T>
void register_pair_class(nb::module_& m, const char* class_name) {
    using Pair = SeqPairT<T>;
    // nb::dynamic_attr() lets instances take new attributes. SeqPairBatch.__getitem__ relies on it
    // to set "_owner" on each view it returns.
    nb::class_<Pair>(m, class_name, kPairDoc, nb::dynamic_attr())
        .def(
            "__init__",
            [](Pair* self, const std::string& seq_a, const std::string& seq_b, const AlignParams& params,
               std::string_view gap_model, std::string_view mode, std::string_view grad_mode,
               std::string_view kernel, std::string_view traceback) {
                // All five strings are parsed before anything is constructed. An unknown name
                // therefore raises while self is still raw storage, and nothing needs to be
                // undone.
                const int32_t g = parse_gap_model(gap_model);
                const int32_t md = parse_mode(mode);
                const int32_t gm = parse_grad_mode(grad_mode);
                // kernel goes through parse_backend, the same parser that add_many and align use
                // for their kernel argument.
                const int32_t level = parse_backend(kernel);
                const int32_t tb = parse_traceback(traceback);
                // Placement new into the storage nanobind provides for self, built from the value
                // Pair::create returns. If create throws, no Pair is left in that storage.
                new (self) Pair(Pair::create(seq_a, seq_b, params, g, md, gm, level, tb));
            },
            "seq_a"_a, "seq_b"_a, "params"_a, "gap_model"_a = "affine", "mode"_a = "global", "grad_mode"_a = "hard",
            "kernel"_a = "auto", "traceback"_a = "auto", kPairDoc)
        .def(
            "alloc_dp",
            [](Pair&) {
                // Only emits the deprecation warning; the pair itself is not touched.
                warn_deprecated(
                    "SeqPair.alloc_dp() does nothing and is deprecated: the DP runs on a worker buffer, there are no "
                    "pair tables to allocate");
            },
            "Deprecated no-op (there are no per-pair DP tables to allocate).")
        .def(
            "set_params", [](Pair& self, nb::handle params) { self.set_params(cast_params_ref(params)); },
            "params"_a,
            "Swap the alignment parameters of a standalone pair (a pair of a batch takes the batch's set_params()). "
            "Invalidates the score, the gradient and the stored path (aligned() raises until the next alignment); "
            "guide_j stays for realign_banded().")
        .def(
            "align_full", [](Pair& self) { self.align_full(); },
            "Full DP: score, guide and stored path. The gradient is computed but held until compute_grad() "
            "releases it.")
        .def(
            "realign_banded", [](Pair& self, int32_t bandwidth) { self.realign_banded(bandwidth); }, "bandwidth"_a,
            "Banded DP centred on the current guide path, under the current params.")
        .def(
            "compute_grad", [](Pair& self) { self.compute_grad(); },
            "Release the gradient of the last align_full() / realign_banded().")
        .def(
            "score_and_grad",
            [](Pair& self) {
                // The gradient is moved into a new Python AlignParams with rv_policy::move, so the
                // returned object does not refer back into the pair.
                std::pair<double, AlignParams> r = self.score_and_grad();
                return nb::make_tuple(r.first, nb::cast(std::move(r.second), nb::rv_policy::move));
            },
            "align_full() then compute_grad(), returning (score, gradient); raises if grad_mode is \"none\".")
        .def(
            "drop_dp", [](Pair& self) { self.drop_dp(); },
            "Free the stored path (aligned() raises until the next alignment) and the DP tables kept between calls; "
            "the score, a released gradient and guide_j stay valid.")
        .def(
            "aligned",
            [](Pair& self) {
                // Each string is turned into a Python str using its explicit size, not by reading
                // up to a null byte.
                std::pair<std::string, std::string> s = self.aligned();
                return nb::make_tuple(nb::str(s.first.data(), s.first.size()),
                                      nb::str(s.second.data(), s.second.size()));
            },
            "Return the alignment as a pair of gapped strings (seq_a, seq_b).")
        .def(
            "coordinates",
            [](Pair& self) {
                // k is an out parameter: coordinates() sets it to the number of columns and
                // returns 2*k values, row 0 followed by row 1. For the aligned strings ACG and
                // A-G, k is 4 and the array is [[0, 1, 2, 3], [0, 1, 1, 2]].
                size_t k = 0;
                const std::vector<int64_t> c = self.coordinates(k);
                // The flat values become a (2, k) int64 array, with one row for each sequence.
                return matrix_to_numpy_i64(c.data(), 2, k);
            },
            "The alignment as an int64 array of shape (2, k) in the coordinates convention of Biopython's "
            "Alignment: row 0 holds positions in seq_a, row 1 positions in seq_b, with a column at the start, at "
            "each change between aligned and gap columns, and at the end; a local alignment starts where its path "
            "starts. Available when aligned() is.")
        .def(
            "formatted", [](Pair& self, int32_t width) { return self.formatted(width); }, "width"_a = 60,
            "Pretty-printed alignment block, wrapped at `width` columns (0 = no wrap).")
        .def_prop_ro(
            "score", [](Pair& self) { return self.score(); }, "Alignment score, or None if not yet computed.")
        .def_prop_ro(
            "grad",
            [](Pair& self) -> nb::object {
                if (!(self.flags() & kGradValid)) return nb::none();
                // Each access builds a fresh AlignParams from grad_params() and moves it into
                // Python. A result kept from earlier therefore does not follow later changes to
                // the pair.
                return nb::cast(self.grad_params(), nb::rv_policy::move);
            },
            "Gradient as an AlignParams object, or None if not computed.")
        .def_prop_ro(
            "guide_j", [](Pair& self) { return self.guide_j(); },
            "Current alignment as a guide_j vector (length m+1), or None.")
        .def_prop_ro(
            "traceback", [](Pair& self) { return traceback_name(self.traceback()); },
            "The resolved traceback mode, never \"auto\": one of \"pointers\", \"scores\", \"hirschberg\", "
            "\"hirschberg_pmax\" (see SeqPairBatch.traceback).")
        .def_prop_ro("path_valid", [](Pair& self) { return (self.flags() & kPathValid) != 0; })
        .def_prop_ro("score_valid", [](Pair& self) { return (self.flags() & kScoreValid) != 0; })
        .def_prop_ro("grad_valid", [](Pair& self) { return (self.flags() & kGradValid) != 0; })
        .def_prop_ro(
            "dp_valid", [](Pair& self) { return (self.flags() & kDpValid) != 0; },
            "Whether a stored path is available (aligned(), coordinates()).")
        .def_prop_rw(
            "hb_cutoff", [](Pair& self) { return self.batch().live_settings().hb_cutoff; },
            [](Pair& self, int32_t v) { self.standalone_batch("hb_cutoff").live_settings().set_hb_cutoff(v); },
            "Hirschberg base-case size in rows — see SeqPairBatch.hb_cutoff.")
        .def_prop_rw(
            "fill", [](Pair& self) { return pair_fill_name(self.batch().live_settings().fill_rowwise); },
            [](Pair& self, std::string_view v) {
                // Parsed before the settings are touched, so an unknown name leaves them
                // unchanged.
                const int32_t rowwise = parse_pair_fill(v);
                // Reads use batch(), while writes go through standalone_batch() with the setting's
                // name, as every setter on this class does.
                BatchSettings& s = self.standalone_batch("fill").live_settings();
                s.fill_rowwise = static_cast<uint8_t>(rowwise);
                // Clearing fill_interpair leaves the pair's fill determined by the rowwise flag
                // alone, which is the only flag that pair_fill_name reads.
                s.fill_interpair = 0;
            },
            "Full-DP simd fill at double precision — see SeqPairBatch.fill.")
        .def_prop_rw(
            "soft_impl", [](Pair& self) { return soft_impl_name(self.batch().live_settings().soft_impl); },
            [](Pair& self, std::string_view v) {
                // Parsed first, so an unknown name raises before the setting changes.
                const int32_t impl = parse_soft_impl(v);
                self.standalone_batch("soft_impl").live_settings().soft_impl = impl;
            },
            "How the soft path evaluates forward-backward: \"scaled\" (default) in probability space with exact "
            "power-of-two row rescaling and the gradient fused into the backward pass, raising ValueError for a "
            "pair whose dynamic range does not fit a double; \"scaled_or_log\" falls back to \"log\"; \"log\" runs "
            "the log-space recurrences, unlimited in range and far slower. Results agree to about 1e-12 relative; "
            "the hard path is unaffected.")
        .def_prop_rw(
            "soft_temperature", [](Pair& self) { return self.batch().live_settings().soft_temperature; },
            [](Pair& self, double t) { self.standalone_batch("soft_temperature").set_soft_temperature(t); },
            "The soft temperature tau > 0 (default 1): the soft score becomes tau*log Z(params/tau) and the "
            "gradient its derivative, the expected counts under params/tau. Small tau approaches the Viterbi score "
            "and hard counts and widens the dynamic range (\"scaled\" eventually raises; \"scaled_or_log\" serves "
            "annealing).")
        .def_prop_ro("gap_model",
                     [](Pair& self) {
                         // Unlike SeqPairBatch's gap_model property, which gives None while the
                         // batch is untyped, the pair's version calls require_type() first and
                         // never returns None. The same holds for mode and grad_mode below.
                         self.batch().require_type();
                         return gap_model_name(self.batch().gap_model());
                     })
        .def_prop_ro("mode",
                     [](Pair& self) {
                         self.batch().require_type();
                         return mode_name(self.batch().mode());
                     })
        .def_prop_ro("grad_mode",
                     [](Pair& self) {
                         self.batch().require_type();
                         return grad_mode_name(self.batch().grad_mode());
                     })
        .def_prop_ro("seq_a", [](Pair& self) { return self.seq_a(); })
        .def_prop_ro("seq_b", [](Pair& self) { return self.seq_b(); });
}

}  // namespace

// The public entry point that module.cpp calls; it forwards to the template in the anonymous
// namespace.
template <typename T>
void register_seq_pair(nb::module_& m, const char* class_name) {
    register_pair_class<T>(m, class_name);
}

// Explicit instantiations are needed because the template is defined only in this file, while
// module.cpp uses it with float and double.
template void register_seq_pair<float>(nb::module_& m, const char* class_name);
template void register_seq_pair<double>(nb::module_& m, const char* class_name);

}  // namespace varkel::py
