/*
 * Copies C++ results into new NumPy arrays that own their buffers. It builds the (score, gradient)
 * tuples that the gradient functions return. It turns a deprecation warning that the filters raise
 * into a C++ exception, and it fetches the AlignParams held by a Python argument.
 */
#include "bindings/common.hpp"

namespace varkel::py {

void warn_deprecated(const char* message) {
    // PyErr_WarnEx returns a negative value when a warning filter turns the warning into an error;
    // throwing nb::python_error carries that pending Python exception up to the caller.
    if (PyErr_WarnEx(PyExc_DeprecationWarning, message, 1) < 0) throw nb::python_error();
}

namespace {

template <typename E>
nb::ndarray<nb::numpy, E> owned_array(const E* data, std::initializer_list<size_t> shape, size_t n) {
    // For n = 0 a one-element buffer is still allocated and the copy is skipped, so the capsule
    // always owns a real allocation that delete[] can free.
    E* buf = new E[n > 0 ? n : 1];
    if (n > 0) std::memcpy(buf, data, n * sizeof(E));
    nb::capsule owner(buf, [](void* p) noexcept { delete[] static_cast<E*>(p); });
    return nb::ndarray<nb::numpy, E>(buf, shape.size(), shape.begin(), owner);
}

}  // namespace

ArrayF64 vector_to_numpy_f64(const double* data, size_t n) { return owned_array<double>(data, {n}, n); }

ArrayF64 matrix_to_numpy_f64(const double* data, size_t rows, size_t cols) {
    return owned_array<double>(data, {rows, cols}, rows * cols);
}

ArrayI64 matrix_to_numpy_i64(const int64_t* data, size_t rows, size_t cols) {
    return owned_array<int64_t>(data, {rows, cols}, rows * cols);
}

nb::tuple make_score_grad_tuple(const AlignParams& grad, double score) {
    return nb::make_tuple(score, nb::cast(grad, nb::rv_policy::copy));
}

const AlignParams& cast_params_ref(nb::handle obj) { return cast_plain_arg<AlignParams>(obj, "params"); }

}  // namespace varkel::py
