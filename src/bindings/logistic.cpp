// The submodule varkel_ext.logistic: the probabilities, the intercept fit and
// one step of the weighted gradient over a batch.
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "batch/seq_pair_batch.hpp"
#include "bindings/common.hpp"
#include "logistic/numerics.hpp"
#include "logistic/step.hpp"

namespace varkel::py {

namespace {

// A float64 vector argument (converted to C order and float64 when needed).
using VectorIn = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Docstring of the logistic submodule, handed to def_submodule in register_logistic.
constexpr const char* kLogisticDoc =
    "A logistic link for two-class outcomes over per-pair alignment scores: P(y = 1) = expit(alpha + score), "
    "with one intercept alpha shared by all pairs. The fit maximises the log-likelihood "
    "sum_i y_i log p_i + (1 - y_i) log(1 - p_i) over alpha, and step() returns its gradient with respect to every "
    "alignment parameter.\n\n"
    "Every sum is taken over fixed blocks of elements, so results do not depend on n_threads (0 means the "
    "module's default thread count).\n\n"
    "Labels are not validated: the caller must ensure that each is in [0, 1] (a 0/1 class label, or a soft label, "
    "a target probability, for which the likelihood is the Bernoulli cross-entropy) and that they are not all 0 "
    "and not all 1; otherwise the likelihood has no finite maximum and fit_alpha() and step() return a "
    "meaningless alpha instead of raising.";

// Docstring of fit_alpha. The only check made in fit_alpha_checked is that the two lengths match;
// every other argument goes to logistic::fit_alpha unchanged.
constexpr const char* kFitAlphaDoc =
    "The intercept alpha maximising the likelihood of the labels under P(y = 1) = expit(alpha + scores), "
    "starting from alpha0: plain Newton steps while a step is at most 1 in size, otherwise a bracketed, "
    "safeguarded Newton (rtsafe). Exact to rounding from any start.\n\n"
    "labels: one per score, each in [0, 1] (0/1 class labels or soft labels), not all 0 and not all 1; they are "
    "not validated (see the module doc).\n\n"
    "Raises ValueError on a non-finite score, alpha0 or tol, or a negative tol; RuntimeError when the root "
    "cannot be bracketed or the fit does not converge within maxiter evaluations.";

// Docstring shared by the two step overloads that def_step registers, one for each scalar type.
constexpr const char* kStepDoc =
    "One iteration's logistic work over a batch whose scores and gradients are cached (call score_and_grad() "
    "first). Returns a Step: the fitted intercept (alpha, as fit_alpha() gives it) and grad = sum over i of "
    "(labels[i] - expit(alpha + score_i)) times grad_i, as weighted_grad() would return it.\n\n"
    "labels: a float64 array, one per pair, each in [0, 1], not all 0 and not all 1; not validated. Uses the "
    "batch's n_threads, and the result does not depend on it.";

// alpha as printf's "%f" prints it.
std::string fixed6(double x) {
    // With a null buffer and a size of 0, snprintf writes nothing and returns the length the text
    // would need, not counting its terminating null. For 0.5 the text is "0.500000", so len is 8.
    const int len = std::snprintf(nullptr, 0, "%f", x);
    // A negative return (an encoding error) gives an empty string. Passing size() + 1 below lets
    // snprintf put its terminating null in the slot std::string keeps after its last character, so
    // the text fills the string exactly.
    std::string out(static_cast<size_t>(len > 0 ? len : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, "%f", x);
    return out;
}

// Allocates the output itself, fills it through logistic::probabilities and hands the buffer to
// the returned array. Python then frees it when the last reference to the array goes.
ArrayF64 probabilities_array(VectorIn scores, double alpha, int32_t n_threads) {
    const size_t n = scores.shape(0);
    // Caps the count so that n doubles at 8 bytes each stay below 2^63 bytes and the size new
    // computes cannot wrap. A larger count fails like any other failed allocation.
    if (n > (size_t{1} << 60) - 1) throw std::bad_alloc();
    // An empty input still gets one element, so the capsule always owns a real allocation. The
    // array's shape of (0) keeps that element from being read.
    double* buf = new double[n > 0 ? n : 1];
    // The capsule owns the buffer from here on, also when the work below fails.
    nb::capsule owner(buf, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    // n_threads is passed on as given; per the module docstring, 0 selects the default thread
    // count.
    logistic::probabilities(scores.data(), n, alpha, buf, n_threads);
    const size_t shape[1] = {n};
    return ArrayF64(buf, 1, shape, owner);
}

double fit_alpha_checked(VectorIn scores, VectorIn labels, double alpha0, int32_t n_threads, double tol,
                         int32_t max_newton, int32_t maxiter) {
    const size_t n = scores.shape(0);
    // For 3 scores and 2 labels the message ends with "(3 vs 2)". nanobind turns
    // std::invalid_argument into ValueError.
    if (labels.shape(0) != n)
        throw std::invalid_argument("varkel.logistic: scores and labels must have the same length (" +
                                    std::to_string(n) + " vs " + std::to_string(labels.shape(0)) + ")");
    return logistic::fit_alpha(scores.data(), labels.data(), n, alpha0, n_threads, tol, max_newton, maxiter);
}

// A template, so that step is registered once for float batches and once for double batches as two
// overloads of one Python name. nanobind picks the overload whose batch type matches the argument.
template <typename T>
void def_step(nb::module_& sub) {
    sub.def(
        "step",
        [](SeqPairBatchT<T>& batch, VectorIn labels, double alpha0) {
            // The label count is passed along with the pointer; it is not compared with the
            // batch's pair count here.
            return logistic::step<T>(batch, labels.data(), labels.shape(0), alpha0);
        },
        "batch"_a, "labels"_a, "alpha0"_a, kStepDoc);
}

}  // namespace

void register_logistic(nb::module_& m) {
    nb::module_ sub = m.def_submodule("logistic", kLogisticDoc);
    // alpha is returned by value. grad is returned as a reference into the Step:
    // reference_internal keeps the Step alive as long as the returned AlignParams exists, and
    // changes made through that object reach the Step's own grad.
    nb::class_<logistic::Step>(sub, "Step")
        .def_prop_ro(
            "alpha", [](const logistic::Step& s) { return s.alpha; }, "The fitted intercept.")
        .def_prop_ro(
            "grad", [](logistic::Step& s) -> AlignParams& { return s.grad; }, nb::rv_policy::reference_internal,
            "sum_i (y_i - p_i) grad_i at the fitted alpha, as an AlignParams.")
        .def("__repr__", [](const logistic::Step& s) { return "Step(alpha=" + fixed6(s.alpha) + ")"; });
    // n_threads defaults to 0, the module's default thread count.
    sub.def("probabilities", &probabilities_array, "scores"_a, "alpha"_a, "n_threads"_a = 0,
            "expit(alpha + scores) as a float64 array.");
    sub.def("fit_alpha", &fit_alpha_checked, "scores"_a, "labels"_a, "alpha0"_a, "n_threads"_a = 0,
            "tol"_a = 1e-12, "max_newton"_a = 8, "maxiter"_a = 200, kFitAlphaDoc);
    // The float overload is registered before the double one, so nanobind tries it first.
    def_step<float>(sub);
    def_step<double>(sub);
}

}  // namespace varkel::py
