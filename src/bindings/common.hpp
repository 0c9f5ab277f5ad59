#pragma once
// Shared includes and helpers of the binding layer.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "model/alphabet.hpp"
#include "model/params.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace varkel::py {

// A float64 N x N matrix argument (converted to C order when needed).
using MatrixIn = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using ArrayF64 = nb::ndarray<nb::numpy, double>;
using ArrayI64 = nb::ndarray<nb::numpy, int64_t>;

// The canonical amino-acid order: the default alphabet of matrices and parameters.
inline constexpr const char* kProteinSymbols = "ACDEFGHIKLMNPQRSTVWY";

// Issues a DeprecationWarning; when the filters turn it into an error the
// pending exception propagates and the caller does nothing more.
void warn_deprecated(const char* message);

// New NumPy arrays that own a copy of the data.
ArrayF64 vector_to_numpy_f64(const double* data, size_t n);
inline ArrayF64 vector_to_numpy_f64(const std::vector<double>& v) { return vector_to_numpy_f64(v.data(), v.size()); }
ArrayF64 matrix_to_numpy_f64(const double* data, size_t rows, size_t cols);
ArrayI64 matrix_to_numpy_i64(const int64_t* data, size_t rows, size_t cols);

// The (score, gradient copy) tuple of the gradient functions.
nb::tuple make_score_grad_tuple(const AlignParams& grad, double score);

// The C++ object of type C held by a Python object declared as a plain object;
// any other object raises TypeError naming the expected type, as a failed
// argument conversion does. `name` is the argument's name.
template <typename C>
C& cast_plain_arg(nb::handle obj, const char* name) {
    if (!nb::isinstance<C>(obj)) {
        if (PyErr_Occurred()) throw nb::python_error();
        const std::string text = std::string(name) + " must be " + nb::type_name(nb::type<C>()).c_str() + ", not " +
                                 nb::inst_name(obj).c_str();
        throw nb::type_error(text.c_str());
    }
    return nb::cast<C&>(obj);
}

// The AlignParams held by a Python object declared as a plain object.
const AlignParams& cast_params_ref(nb::handle obj);

// Registration of the classes and functions, in module order.
void register_alphabet(nb::module_& m);
void register_subst_matrix(nb::module_& m);
void register_align_params(nb::module_& m);
// The score and hard-gradient free functions of one scalar type, names suffixed
// with `suffix` ("" for float, "_double" for double).
template <typename T>
void register_free_functions(nb::module_& m, const char* suffix);
void register_batch_result(nb::module_& m);
// SeqPair (T = float) and SeqPairDouble (T = double).
template <typename T>
void register_seq_pair(nb::module_& m, const char* class_name);
// SeqPairBatch (T = float) and SeqPairBatchDouble (T = double).
template <typename T>
void register_seq_pair_batch(nb::module_& m, const char* class_name);
// The four soft-gradient free functions of scalar type T, names suffixed by suffix.
template <typename T>
void register_soft_free_functions(nb::module_& m, const char* suffix);
// The internal soft-pass diagnostic used by the tests.
void register_soft_diagnostics(nb::module_& m);
// The private lane-kernel check used by the tests.
void register_inter_check(nb::module_& m);
// The internal lane-plan diagnostic of the streaming align used by the tests.
void register_stream_diagnostics(nb::module_& m);
// The submodule `logistic`, registered last.
void register_logistic(nb::module_& m);

}  // namespace varkel::py
