// Python classes of the batch: SeqPairBatch (float32 DP) and SeqPairBatchDouble
// (float64 DP). Both are built from one template; every message is the same.
#include <nanobind/stl/pair.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/stl/pair.h>

#include "batch/seq_pair_batch.hpp"
#include "batch/stream_plan.hpp"
#include "bindings/common.hpp"
#include "kernels/isa_level.hpp"
#include "model/encode.hpp"
#include "model/settings.hpp"
#include "model/text.hpp"
#include "pair/seq_pair.hpp"

namespace varkel::py {

namespace {

using WeightsIn = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using StrSequence = nb::typed<nb::sequence, nb::str>;

// The items of a sequence of str as views of their UTF-8 bytes. The views point
// into the item strings, which `keep` holds (the tuple itself, or a tuple of the
// items of any other sequence) until the caller returns.
std::vector<std::string_view> str_views(nb::handle seq, const char* name, nb::object& keep) {
    // str, bytes and bytearray are rejected even though they are sequences. Otherwise "ACGT" would
    // be taken as four one-letter sequences instead of raising.
    if (PyUnicode_Check(seq.ptr()) || PyBytes_Check(seq.ptr()) || PyByteArray_Check(seq.ptr()) ||
        !PySequence_Check(seq.ptr()))
        throw nb::type_error((std::string(name) + " must be a sequence of str").c_str());
    // A tuple is used as it is; keep takes a new reference to it, and a tuple's items cannot be
    // replaced.
    if (PyTuple_Check(seq.ptr())) {
        keep = nb::borrow(seq);
    } else {
        // Any other sequence, such as a list, is copied into a new tuple. The items are then held
        // even if the original list is changed while the call runs, and the PySequence_Fast macros
        // below can read them directly.
        PyObject* t = PySequence_Tuple(seq.ptr());
        // A null result means Python has an exception set, for example from a failing iteration;
        // python_error rethrows that exception.
        if (!t) throw nb::python_error();
        // steal takes ownership of the new reference that PySequence_Tuple returned, so keep
        // releases it later.
        keep = nb::steal(t);
    }
    // keep is always a tuple here, and PySequence_Fast_GET_SIZE and PySequence_Fast_ITEMS accept a
    // tuple.
    PyObject* fast = keep.ptr();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    PyObject** items = PySequence_Fast_ITEMS(fast);
    std::vector<std::string_view> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = items[k];
        // Every item is checked, including str subclasses, which pass. A bytes object at position
        // 2 raises TypeError with "item 2 is not a str".
        if (!PyUnicode_Check(item))
            throw nb::type_error((std::string(name) + " must be a sequence of str; item " + std::to_string(k) +
                                  " is not a str")
                                     .c_str());
        Py_ssize_t size = 0;
        // CPython caches the UTF-8 form inside the str object, so the returned pointer lives as
        // long as the item does, which is why keep must outlive the views. A str that cannot be
        // encoded, such as one holding a lone surrogate, returns null with an exception set.
        const char* data = PyUnicode_AsUTF8AndSize(item, &size);
        if (!data) throw nb::python_error();
        // The view takes the explicit size, so it does not depend on a terminating null.
        out.emplace_back(data, static_cast<size_t>(size));
    }
    return out;
}

// A new float64 array of the given shape that owns its buffer.
ArrayF64 new_array_f64(std::initializer_list<size_t> shape, double*& data) {
    // Multiplies the dimensions, refusing any product above 2^60 elements before it can wrap. The
    // d != 0 test avoids a division by zero, and any zero dimension makes n 0. Shape (1000, 24,
    // 24) gives 576000.
    size_t n = 1;
    for (size_t d : shape) {
        if (d != 0 && n > (size_t{1} << 60) / d) throw std::bad_alloc();
        n *= d;
    }
    // At least one element is allocated, so an empty shape still hands a real allocation to the
    // capsule.
    double* buf = new double[n > 0 ? n : 1];
    // From here the capsule owns the buffer. When the array or the capsule is released, delete[]
    // runs, including when the caller throws before returning the array.
    nb::capsule owner(buf, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    // The caller receives the raw pointer so it can fill the buffer after this returns.
    data = buf;
    return ArrayF64(buf, shape.size(), shape.begin(), owner);
}

// The lazy flag is checked before the posterior flag. set_soft_guide never sets both, so each name
// maps to exactly one flag pair.
const char* soft_guide_name(const BatchSettings& s) {
    if (s.soft_guide_lazy) return "lazy";
    return s.soft_guide_posterior ? "posterior" : "eager";
}

// Maps the three names onto the two flags as eager (0, 0), lazy (1, 0) and posterior (0, 1). An
// unknown name raises before either flag is written.
void set_soft_guide(BatchSettings& s, std::string_view v) {
    if (v == "eager") {
        s.soft_guide_lazy = 0;
        s.soft_guide_posterior = 0;
    } else if (v == "lazy") {
        s.soft_guide_lazy = 1;
        s.soft_guide_posterior = 0;
    } else if (v == "posterior") {
        s.soft_guide_lazy = 0;
        s.soft_guide_posterior = 1;
    } else {
        throw std::invalid_argument("varkel: unknown soft_guide " + dquote(v) +
                                    " (expected \"eager\", \"lazy\" or \"posterior\")");
    }
}

// Becomes the schedule_sorted byte: dynamic is 0 and sorted is 1. Any other name raises.
uint8_t parse_schedule(std::string_view v) {
    if (v == "dynamic") return 0;
    if (v == "sorted") return 1;
    throw std::invalid_argument("varkel: unknown schedule " + dquote(v) + " (expected \"dynamic\" or \"sorted\")");
}

// The three type properties use this to give None for an untyped batch and the name otherwise.
nb::object type_word(bool typed, const char* word) { return typed ? nb::object(nb::str(word)) : nb::none(); }

// Used both as the class docstring and as the docstring of __init__.
constexpr const char* kBatchDoc =
    "A batch of sequence pairs of one problem type, aligned in parallel on worker threads.\n\n"
    "gap_model (\"affine\" or \"linear\"), mode (\"global\" or \"local\") and grad_mode (\"hard\", \"soft\" or "
    "\"none\") fix the problem type of every pair; naming any of them fixes the type, the others taking their "
    "defaults \"affine\", \"global\" and \"hard\". Naming none is the deprecated form: the first add_many() then "
    "fixes the type.\n\n"
    "n_threads=0 means the number of physical cores (logical cores only contend on this stall-bound DP).\n\n"
    "traceback: \"pointers\" keeps one predecessor byte per cell and state; \"scores\" keeps the score tables and "
    "re-derives the path; \"hirschberg\" recovers the path by divide and conquer in linear memory (full DP only; a "
    "pair with no more rows than hb_cutoff is never split, longer ones need non-negative gap penalties); "
    "\"hirschberg_pmax\" is Hirschberg with a prefix-max carry, faster, and may return a slightly suboptimal path "
    "through the rounding of its ramp; \"auto\" resolves to \"hirschberg_pmax\" for affine float32, to "
    "\"hirschberg\" (global) or \"pointers\" (local) for affine float64, to \"pointers\" for linear gaps; banded "
    "problems always keep score tables.\n\n"
    "Pairs live in the batch's own flat arrays and are aligned on per-thread buffers, which the batch keeps from "
    "one call to the next (drop_paths() frees them).";

// SeqPairBatch and SeqPairBatchDouble come from this one body, instantiated with T as float or
// double.
template <typename T>
void register_batch_class(nb::module_& m, const char* class_name) {
    using Batch = SeqPairBatchT<T>;
    nb::class_<Batch>(m, class_name, kBatchDoc)
        .def(
            "__init__",
            [](Batch* self, int32_t n_threads, std::string_view traceback, std::optional<std::string_view> gap_model,
               std::optional<std::string_view> mode, std::optional<std::string_view> grad_mode) {
                // traceback is parsed first, so a bad name raises before any batch is constructed.
                const int32_t tb = parse_traceback(traceback);
                // With none of the three type keywords given, the deprecated untyped batch is
                // built. set_problem_type is not called, so the first add_many fixes the type.
                if (!gap_model && !mode && !grad_mode) {
                    warn_deprecated(
                        "SeqPairBatch() without gap_model, mode and grad_mode is deprecated: a batch holds one "
                        "problem type, now fixed by the first add_many(); pass them here, e.g. "
                        "SeqPairBatch(gap_model=\"affine\", mode=\"local\", grad_mode=\"hard\")");
                    new (self) Batch(n_threads, tb);
                    return;
                }
                // Any keyword not given falls back to its default. Passing only mode="local", for
                // example, gives affine, local and hard.
                const int32_t g = parse_gap_model(gap_model.value_or("affine"));
                const int32_t md = parse_mode(mode.value_or("global"));
                const int32_t gm = parse_grad_mode(grad_mode.value_or("hard"));
                // The batch is constructed before its type is set. If set_problem_type throws, the
                // batch is destroyed by hand so the storage nanobind provides is left
                // unconstructed, because nanobind does not run a destructor for an __init__ that
                // failed.
                new (self) Batch(n_threads, tb);
                try {
                    self->set_problem_type(g, md, gm);
                } catch (...) {
                    self->~Batch();
                    throw;
                }
            },
            "n_threads"_a = 0, "traceback"_a = "auto", nb::kw_only(), "gap_model"_a = nb::none(),
            "mode"_a = nb::none(), "grad_mode"_a = nb::none(), kBatchDoc)
        .def(
            "add_many",
            [](Batch& self, nb::handle seqs_a, nb::handle seqs_b, nb::handle params,
               std::optional<std::string_view> gap_model, std::optional<std::string_view> mode,
               std::optional<std::string_view> grad_mode, std::string_view kernel) {
                // Both keep objects live until the lambda returns, which is after add_many has
                // used the views.
                nb::object keep_a, keep_b;
                const std::vector<std::string_view> va = str_views(seqs_a, "seqs_a", keep_a);
                const std::vector<std::string_view> vb = str_views(seqs_b, "seqs_b", keep_b);
                const AlignParams& p = cast_params_ref(params);
                // Each type keyword is parsed only when given; one left out stays empty.
                std::optional<int32_t> g, md, gm;
                if (gap_model) g = parse_gap_model(*gap_model);
                if (mode) md = parse_mode(*mode);
                if (grad_mode) gm = parse_grad_mode(*grad_mode);
                const int32_t level = parse_backend(kernel);
                // Giving any of the three keywords warns, but the parsed values are still passed
                // on.
                if (gap_model || mode || grad_mode)
                    warn_deprecated(
                        "add_many(gap_model=..., mode=..., grad_mode=...) is deprecated: a batch holds one problem "
                        "type; pass them to the SeqPairBatch constructor");
                // For a batch that is still untyped, missing keywords get the defaults, so the
                // first add_many fixes a complete type. A typed batch receives empty values for
                // the keywords left out.
                if (!self.typed()) {
                    if (!g) g = kAffine;
                    if (!md) md = kGlobal;
                    if (!gm) gm = kGradHard;
                }
                self.add_many(va, vb, p, g, md, gm, level);
            },
            "seqs_a"_a, "seqs_b"_a, "params"_a, "gap_model"_a = nb::none(), "mode"_a = nb::none(),
            "grad_mode"_a = nb::none(), "kernel"_a = "auto",
            "Append the pairs (seqs_a[i], seqs_b[i]) under `params` as one segment (params may differ between "
            "calls; set_params() replaces them all). The sequences are validated and encoded in parallel; a "
            "character outside the alphabet raises ValueError and adds nothing. `kernel` requests a processor "
            "level for these pairs. The gap_model, mode and grad_mode keywords are deprecated and must match the "
            "batch's type.")
        .def("__len__", [](Batch& self) -> size_t { return self.typed() ? self.n_pairs() : 0; })
        .def(
            "_lane_plan",
            [](Batch& self) -> std::pair<uint64_t, uint64_t> {
                // An untyped batch reports (0, 0) without touching its engine.
                if (!self.typed()) return {0, 0};
                return self.engine().lane_plan_counts();
            },
            "Private, read-only: (number of lane groups, number of singles) of the last lane-group plan; (0, "
            "len(batch)) when no plan was built.")
        .def(
            "__getitem__",
            [](nb::handle self_obj, int64_t i) {
                // self is taken as a handle and cast here, so the same Python object can be stored
                // in "_owner" below.
                Batch& self = cast_plain_arg<Batch>(self_obj, "self");
                // An untyped batch holds no pairs, so every index is out of range.
                if (!self.typed()) throw nb::index_error("SeqPairBatch index out of range");
                const uint64_t n = self.n_pairs();
                // A negative index counts from the end: with 5 pairs, -1 becomes 4. An index of -6
                // becomes -1, which turns into a huge value when cast to uint64, so one comparison
                // rejects both ends.
                const int64_t k = i < 0 ? i + static_cast<int64_t>(n) : i;
                if (static_cast<uint64_t>(k) >= n) throw nb::index_error("SeqPairBatch index out of range");
                // The view holds the batch pointer and the index; it is moved into a new Python
                // object.
                nb::object view = nb::cast(SeqPairT<T>(&self, static_cast<uint64_t>(k)), nb::rv_policy::move);
                // The view holds the batch through the keep-alive below, which
                // Python code cannot remove; "_owner" only shows it.
                nb::setattr(view, "_owner", self_obj);
                // keep_alive<0, 1> ties the batch's lifetime to the returned view.
                return view;
            },
            "i"_a, nb::keep_alive<0, 1>(), "Pair i as a SeqPair view (score, grad, guide_j, aligned(), ...).")
        .def(
            "set_params",
            [](Batch& self, nb::handle params) { self.set_params(cast_params_ref(params)); }, "params"_a,
            "Set the params of every pair (one alphabet). Cached scores, gradients and stored paths are cleared; "
            "guides stay, for banded_grad().")
        .def(
            "score_and_grad",
            [](Batch& self, bool keep_paths) { return self.typed() ? self.score_and_grad(keep_paths, false) : 0.0; },
            "keep_paths"_a = false,
            "Full DP on every pair: score, guide and, unless grad_mode is \"none\", gradient, cached per pair. "
            "keep_paths=True also stores each alignment path (for batch[i].aligned() and .coordinates(), a few "
            "bytes per column). Returns the sum of the scores in pair order.")
        .def(
            "banded_grad",
            [](Batch& self, int32_t bandwidth, bool keep_paths) {
                // The last argument is false, so gradients are released. The deprecated
                // realign_banded passes true, which its docstring calls holding the gradients.
                return self.banded_grad(bandwidth, keep_paths, false);
            },
            "bandwidth"_a, "keep_paths"_a = false,
            "Banded re-alignment and gradient around each pair's cached guide path: run score_and_grad() once, "
            "then set_params() and banded_grad(bw) after each update, so that no full DP is run. Each pair's guide "
            "moves to its new best path. Returns the sum of the scores in pair order.")
        .def(
            "align",
            [](Batch& self, StrSequence seqs_a, StrSequence seqs_b, const AlignParams& params, int32_t band,
               StrSequence aligned_a, StrSequence aligned_b, std::string_view kernel) {
                // The views point into the items, which keep_* hold until the call returns.
                nb::object keep_a, keep_b, keep_aa, keep_ab;
                // Each sequence argument has its own keep object, so all four sets of views stay
                // valid while the engine runs.
                const std::vector<std::string_view> va = str_views(seqs_a, "seqs_a", keep_a);
                const std::vector<std::string_view> vb = str_views(seqs_b, "seqs_b", keep_b);
                const std::vector<std::string_view> ga = str_views(aligned_a, "aligned_a", keep_aa);
                const std::vector<std::string_view> gb = str_views(aligned_b, "aligned_b", keep_ab);
                // The two sequence lists must match in length before any problem is built.
                const size_t n = va.size();
                if (vb.size() != n) throw nb::value_error("varkel: align() needs seqs_a and seqs_b of equal length");
                // Giving either aligned list turns on guidance, and then both lists need one entry
                // per pair. With 3 pairs, 3 entries in aligned_a and an empty aligned_b, the call
                // raises.
                const bool guided = !ga.empty() || !gb.empty();
                if (guided && (ga.size() != n || gb.size() != ga.size()))
                    throw nb::value_error("varkel: aligned_a / aligned_b need one entry per pair");
                // Each ProblemInstance holds views into the caller's strings rather than copies.
                // They stay valid because align_stream runs before the lambda returns.
                std::vector<ProblemInstance> problems(n);
                for (size_t i = 0; i < n; ++i) {
                    problems[i].seq_a = va[i];
                    problems[i].seq_b = vb[i];
                    // Each guide is derived from its own pair of gapped strings, giving one
                    // guide_j vector per pair.
                    if (guided) problems[i].guide_j = guide_j_from_aligned(ga[i], gb[i]);
                }
                // kernel is parsed before the typed check, so a bad kernel name raises ValueError
                // even on an untyped batch.
                const int32_t level = parse_backend(kernel);
                // Unlike add_many, align() cannot fix the type of an untyped batch and raises.
                if (!self.typed())
                    throw std::logic_error(
                        "varkel: align() needs the batch's problem type; construct the batch with gap_model, mode "
                        "and grad_mode");
                // align_stream works from the problems vector; the batch's own pairs and caches
                // are not changed.
                return self.engine().align_stream(problems, params, band, level);
            },
            "seqs_a"_a, "seqs_b"_a, "params"_a, "band"_a = 0, "aligned_a"_a = nb::list(),
            "aligned_b"_a = nb::list(), "kernel"_a = "auto",
            "Align the pairs (seqs_a[i], seqs_b[i]) under `params` without adding them to the batch. Returns a "
            "BatchResult: the scores in pair order and the gradient summed over the pairs. DP tables and gradient "
            "sums are per thread; per pair only its score and its bookkeeping (views of its strings, its record, "
            "its place in the lane plan, and its guide when aligned strings are given) are held during the call. "
            "Uses the batch's problem type, grad mode, threads and settings. band > 0 aligns every pair in a "
            "band of that half-width around its guide: the guide spelled by aligned_a[i] / aligned_b[i] (one "
            "gapped pair of strings per pair), or else the diagonal; with aligned strings and band 0 each pair "
            "keeps to its guide. In soft mode only the forward-backward pass runs. The summed gradient is added "
            "up per worker thread, so a soft gradient can differ in its last bits from run to run; scores and "
            "hard gradients never do.")
        .def(
            "compute_grad", [](Batch& self) { return self.compute_grad(); },
            "The gradient summed over all pairs from the cache (no DP), summed in fixed blocks of pairs so that it "
            "is bit-reproducible whatever n_threads is.")
        .def(
            "scores", [](Batch& self) { return vector_to_numpy_f64(self.scores()); },
            "The cached scores in pair order; runs no alignment; raises if any pair has no valid score.")
        .def(
            "weighted_grad",
            [](Batch& self, WeightsIn weights) { return self.weighted_grad(weights.data(), weights.shape(0)); },
            "weights"_a,
            "Sum over i of weights[i] times the cached gradient of pair i, as one AlignParams; runs no alignment "
            "(call score_and_grad() first; derive the weights from scores() if they depend on them). Summed in "
            "fixed blocks of pairs in parallel, then over the blocks in order, so independent of n_threads. Raises "
            "on an empty batch, on a weight count other than the pair count and on a pair without a valid "
            "gradient.")
        .def(
            "grads",
            [](Batch& self) {
                // The alphabet size N gives the matrix dimensions. With the DNA alphabet (N = 4)
                // and 10 pairs, mats holds 160 doubles and gaps holds 40.
                const Alphabet& alphabet = self.alphabet();
                const size_t P = self.n_pairs();
                const size_t N = static_cast<size_t>(alphabet.size());
                double* mats = nullptr;
                double* gaps = nullptr;
                // Both arrays are allocated before copy_grads. If it raises, the arrays go out of
                // scope and their capsules free the buffers.
                ArrayF64 a_mats = new_array_f64({P, N, N}, mats);
                ArrayF64 a_gaps = new_array_f64({P, 4}, gaps);
                // copy_grads writes straight into the two new buffers, so the arrays returned need
                // no further copy.
                self.copy_grads(mats, gaps);
                return nb::make_tuple(a_mats, a_gaps);
            },
            "The cached gradients as two float64 arrays in pair order: matrices of shape (P, N, N), rows and "
            "columns in the order of the batch's alphabet, and gaps of shape (P, 4) with the columns gap_open_a, "
            "gap_extend_a, gap_open_b, gap_extend_b. Runs no alignment; raises on an empty batch and on a pair "
            "without a valid gradient.")
        .def(
            "drop_paths", [](Batch& self) { self.drop_paths(); },
            "Free the stored alignment paths (score_and_grad(keep_paths=True)) and the DP tables the batch keeps "
            "between calls.")
        .def_prop_ro(
            "alphabet", [](Batch& self) { return self.alphabet().symbols(); },
            "The symbols of the alphabet every pair shares; raises on an empty batch.")
        .def_prop_ro(
            "gap_model",
            [](Batch& self) { return type_word(self.typed(), gap_model_name(self.gap_model())); },
            "The batch's gap model (None until a deprecated untyped batch gets pairs).")
        .def_prop_ro(
            "mode", [](Batch& self) { return type_word(self.typed(), mode_name(self.mode())); },
            "The batch's alignment mode (None while untyped).")
        .def_prop_ro(
            "grad_mode",
            [](Batch& self) { return type_word(self.typed(), grad_mode_name(self.grad_mode())); },
            "The batch's grad mode (None while untyped).")
        .def(
            "alloc_dp", [](Batch&) { warn_deprecated("SeqPairBatch.alloc_dp() does nothing and is deprecated"); },
            "Deprecated no-op.")
        .def(
            "align_full",
            [](Batch& self) {
                // Both arguments are true: keep the paths and hold each gradient until
                // compute_grad(). An untyped batch returns 0.0 without aligning.
                warn_deprecated("SeqPairBatch.align_full() is deprecated: use score_and_grad(keep_paths=True)");
                return self.typed() ? self.score_and_grad(true, true) : 0.0;
            },
            "Deprecated form of score_and_grad(keep_paths=True) that holds each gradient until compute_grad(); "
            "returns the sum of the scores.")
        .def(
            "realign_banded",
            [](Batch& self, int32_t bandwidth) {
                warn_deprecated(
                    "SeqPairBatch.realign_banded() is deprecated: use banded_grad(bandwidth, keep_paths=True)");
                // Unlike the score_and_grad call above, banded_grad is reached without a typed()
                // check.
                return self.banded_grad(bandwidth, true, true);
            },
            "bandwidth"_a, "Deprecated: banded_grad(bandwidth, keep_paths=True), gradients held.")
        .def(
            "drop_dp",
            [](Batch& self) {
                warn_deprecated("SeqPairBatch.drop_dp() is deprecated: use drop_paths()");
                // Only adds the warning; the work is the same as drop_paths().
                self.drop_paths();
            },
            "Deprecated: drop_paths().")
        .def_prop_rw(
            "schedule", [](Batch& self) { return self.live_settings().schedule_sorted ? "sorted" : "dynamic"; },
            [](Batch& self, std::string_view v) {
                // Parsed before the setting is written, so an unknown name leaves the schedule
                // unchanged.
                const uint8_t sorted = parse_schedule(v);
                self.live_settings().schedule_sorted = sorted;
            },
            "How score_and_grad schedules pairs when fill is not \"interpair\": \"dynamic\" (default) hands them "
            "out in insertion order from one atomic counter; \"sorted\" cuts length-sorted chunks of equal work, "
            "one per thread, with a reserve of the smallest tasks for threads that finish early, which bounds the "
            "DP memory high-water mark. Results are identical either way.")
        .def_prop_rw(
            "fill",
            [](Batch& self) {
                // The fill name comes from both flags together, so "interpair", "striped" and
                // "rowwise" each map to one combination.
                const BatchSettings& s = self.live_settings();
                return batch_fill_name(BatchFill{s.fill_rowwise, s.fill_interpair});
            },
            [](Batch& self, std::string_view v) {
                // Both flags come from one parse and are written together, so no partial fill is
                // stored.
                const BatchFill f = parse_batch_fill(v);
                BatchSettings& s = self.live_settings();
                s.fill_rowwise = f.fill_rowwise;
                s.fill_interpair = f.fill_interpair;
            },
            "How score_and_grad and banded_grad fill the DP: \"interpair\" (default) aligns several pairs of "
            "similar length at once, one per vector lane, and lets pairs it would slow down run their own fill in "
            "the same pass; \"striped\" gives every pair its own fill; \"rowwise\" is \"striped\" with the row-wise "
            "kernel for the full affine float64 fill. Scores, paths and hard gradients are bit-identical whichever "
            "fill runs; soft results agree within rounding.")
        .def_prop_rw(
            "soft_impl", [](Batch& self) { return soft_impl_name(self.live_settings().soft_impl); },
            [](Batch& self, std::string_view v) {
                // Parsed first, so an unknown name raises before the setting changes.
                const int32_t impl = parse_soft_impl(v);
                self.live_settings().soft_impl = impl;
            },
            "How the soft path evaluates forward-backward: \"scaled\" (default) in probability space with exact "
            "power-of-two row rescaling and the gradient fused into the backward pass, raising ValueError for a "
            "pair whose dynamic range does not fit a double; \"scaled_or_log\" falls back per pair to \"log\"; "
            "\"log\" runs the log-space recurrences, unlimited in range and far slower. Results agree to about "
            "1e-12 relative; the hard path is unaffected.")
        .def_prop_rw(
            "soft_temperature", [](Batch& self) { return self.live_settings().soft_temperature; },
            [](Batch& self, double t) { self.set_soft_temperature(t); },
            "The soft temperature tau > 0 (default 1): the soft score becomes tau*log Z(params/tau) and the "
            "gradient its derivative, the expected counts under params/tau. Small tau approaches the Viterbi score "
            "and hard counts and widens the dynamic range (\"scaled\" eventually raises; \"scaled_or_log\" serves "
            "annealing). Setting it on a soft batch invalidates the cached scores and gradients.")
        .def_prop_rw(
            "soft_guide", [](Batch& self) { return soft_guide_name(self.live_settings()); },
            [](Batch& self, std::string_view v) { set_soft_guide(self.live_settings(), v); },
            "When soft pairs compute their guide path: \"eager\" (default) score_and_grad runs the guide Viterbi; "
            "\"lazy\" computes it on first use (guide_j, banded_grad) under the params the pass scored; "
            "\"posterior\" takes it from the forward-backward itself, per row of A the column of greatest "
            "posterior mass, made non-decreasing.")
        .def_prop_rw(
            "hb_cutoff", [](Batch& self) { return self.live_settings().hb_cutoff; },
            [](Batch& self, int32_t v) { self.live_settings().set_hb_cutoff(v); },
            "Rows per block at which Hirschberg stops splitting and solves the block with the pointers fill "
            "(default 512; ignored unless the traceback resolves to Hirschberg). Smaller saves memory (a base case "
            "holds 3*(rows+1)*(columns+1) direction bytes) at the cost of more recursion; a pair no longer than "
            "the cutoff never splits and is bit-exact with pointers.")
        .def_prop_rw(
            "reserve_frac", [](Batch& self) { return self.live_settings().reserve_frac; },
            [](Batch& self, double v) { self.live_settings().reserve_frac = v; },
            "The fraction of the total work held back under schedule \"sorted\" as filler for threads that finish "
            "early; default 0.0 (no reserve).")
        .def_prop_rw(
            "long_cost_ratio", [](Batch& self) { return self.live_settings().long_cost_ratio; },
            [](Batch& self, double v) { self.live_settings().long_cost_ratio = v; },
            "The schedule \"sorted\" cost weight: how much more a cell costs once the DP tables no longer fit in "
            "cache; default 1.0, which is off.")
        .def_prop_rw(
            "weight_lo", [](Batch& self) { return self.live_settings().weight_lo; },
            [](Batch& self, double v) { self.live_settings().weight_lo = v; },
            "Effective length below which cells are unweighted (default 500).")
        .def_prop_rw(
            "weight_hi", [](Batch& self) { return self.live_settings().weight_hi; },
            [](Batch& self, double v) { self.live_settings().weight_hi = v; },
            "Effective length at which the weight saturates (default 1700).")
        .def_prop_ro(
            "traceback", [](Batch& self) { return traceback_name(self.live_settings().traceback); },
            "The traceback mode the batch was constructed with; \"auto\" is reported as is.")
        .def_prop_rw(
            "profile", [](Batch& self) { return self.live_settings().profile != 0; },
            [](Batch& self, bool v) { self.live_settings().profile = v ? 1 : 0; },
            "Whether schedule \"sorted\" runs record per-thread phase timings (off by default).")
        .def(
            "schedule_profile",
            [](Batch& self) {
                // Builds a list with one dict for each ProfileRecord, in the order
                // schedule_profile() returns them. The values are copied, so later runs do not
                // change a list already returned.
                nb::list out;
                for (const ProfileRecord& r : self.schedule_profile()) {
                    nb::dict d;
                    d["chunk_s"] = r.chunk_s;
                    d["reserve_s"] = r.reserve_s;
                    d["chunk_cells"] = r.chunk_cells;
                    d["reserve_cells"] = r.reserve_cells;
                    d["chunk_tasks"] = r.chunk_tasks;
                    d["reserve_tasks"] = r.reserve_tasks;
                    d["finish_s"] = r.finish_s;
                    out.append(d);
                }
                return out;
            },
            "Per-thread phase timings of the last sorted-schedule run (needs profile=True): one dict per worker "
            "with the busy seconds, cells and task counts of its chunk and reserve phases, and its finish time.")
        .def_prop_ro("n_threads", [](Batch& self) { return self.live_settings().n_threads; });
}

}  // namespace

// The public entry point that module.cpp calls; it forwards to the template in the anonymous
// namespace.
template <typename T>
void register_seq_pair_batch(nb::module_& m, const char* class_name) {
    register_batch_class<T>(m, class_name);
}

// Registers a module-level helper that runs only the lane planner on given lengths, without
// sequences or DP.
void register_stream_diagnostics(nb::module_& m) {
    m.def(
        "_stream_lane_plan",
        [](const std::vector<uint64_t>& lens_a, const std::vector<uint64_t>& lens_b, uint64_t width,
           uint64_t hard_lanes, uint64_t hard_bytes, uint64_t soft_lanes, uint64_t soft_bytes,
           std::optional<uint64_t> max_rows, bool group_budget) {
            // The two length lists must match before each length is checked against the limits
            // that public calls apply.
            if (lens_a.size() != lens_b.size()) throw std::invalid_argument("varkel: lens_a and lens_b differ in length");
            // The lengths a sequence can have, as in every public call.
            for (const std::vector<uint64_t>* lens : {&lens_a, &lens_b})
                for (uint64_t len : *lens) check_sequence_length(len);
            // Copies the Python arguments into one StreamLaneRules. max_rows is written only when
            // given; otherwise the struct's own value stays.
            StreamLaneRules rules;
            rules.width = width;
            rules.hard_lanes = hard_lanes;
            rules.hard_bytes = hard_bytes;
            rules.soft_lanes = soft_lanes;
            rules.soft_bytes = soft_bytes;
            if (max_rows) rules.max_rows = *max_rows;
            rules.group_budget = group_budget;
            // The planner reads the lengths through two accessors indexed by problem. They capture
            // the vectors by reference and are used only during this call.
            const StreamLanePlan plan = plan_stream_lanes(
                lens_a.size(), [&](uint64_t i) { return lens_a[i]; }, [&](uint64_t i) { return lens_b[i]; }, rules);
            // Each group is a half-open range [begin, end) into lane_order. With lane_order [4, 1,
            // 7, 2], a group from 1 to 3 becomes [1, 7].
            std::vector<std::vector<uint64_t>> groups;
            for (const LaneGroup& g : plan.groups)
                groups.emplace_back(plan.lane_order.begin() + static_cast<ptrdiff_t>(g.begin),
                                    plan.lane_order.begin() + static_cast<ptrdiff_t>(g.end));
            // Returned as a pair, which nanobind's stl/pair.h turns into a Python tuple (singles,
            // groups).
            return std::make_pair(plan.singles, groups);
        },
        "lens_a"_a, "lens_b"_a, "width"_a, "hard_lanes"_a, "hard_bytes"_a, "soft_lanes"_a, "soft_bytes"_a,
        "max_rows"_a = nb::none(), "group_budget"_a = false,
        "Internal: the lane-group plan of a streaming align over problems of the given lengths, as (singles, "
        "groups), each group the problem indices of its lanes; group_budget: each group's own tables stay "
        "within the hard budget too (banded aligns).");
}

// Explicit instantiations are needed because the template is defined only in this file, while
// module.cpp uses it with float and double.
template void register_seq_pair_batch<float>(nb::module_& m, const char* class_name);
template void register_seq_pair_batch<double>(nb::module_& m, const char* class_name);

}  // namespace varkel::py
