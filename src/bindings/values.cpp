// Python classes of the value types: Alphabet, SubstMatrix, AlignParams, BatchResult.
#include <stdexcept>

#include "bindings/common.hpp"
#include "model/encode.hpp"
#include "model/text.hpp"

namespace varkel::py {

namespace {

// Registers the Python classes for the alignment value types on a module and adds the helpers
// their constructors share. Both matrix-taking constructors first check the NumPy input against
// the alphabet string and then copy it into flat row-major storage. Alphabets come from the
// interning `Alphabet::get`, so equality, hashing and alphabet-compatibility checks all compare
// object addresses rather than symbol strings. AlignParams gains element-wise arithmetic so it can
// serve as a gradient accumulator. BatchResult hands out its gradient by reference, tied to the
// result's lifetime.
const Alphabet& alphabet_for_matrix(const MatrixIn& matrix, std::string_view alphabet) {
    if (matrix.shape(0) != matrix.shape(1)) throw nb::value_error("matrix must be square");
    if (alphabet.size() != matrix.shape(0)) throw nb::value_error("alphabet length must match matrix size");
    return Alphabet::get(alphabet);
}

// Reads shape(0) squared doubles as one block starting at data(). It therefore relies on the
// square check in alphabet_for_matrix having run first, as both constructors ensure. For example,
// a 20-symbol matrix copies 400 values.
std::vector<double> copy_matrix(const MatrixIn& matrix) {
    const size_t n = matrix.shape(0);
    const double* p = matrix.data();
    return std::vector<double>(p, p + n * n);
}

// Builds a new dict on each call. The matrix entry is rebuilt from the flat storage, so editing
// the returned array leaves the params unchanged.
nb::dict params_to_dict(const AlignParams& p) {
    const size_t n = static_cast<size_t>(p.size());
    nb::dict d;
    d["matrix"] = matrix_to_numpy_f64(p.matrix.data(), n, n);
    d["alphabet"] = nb::str(p.alphabet->symbols().c_str(), p.alphabet->symbols().size());
    d["gap_open_a"] = p.gap_open_a;
    d["gap_extend_a"] = p.gap_extend_a;
    d["gap_open_b"] = p.gap_open_b;
    d["gap_extend_b"] = p.gap_extend_b;
    return d;
}

}  // namespace

void register_alphabet(nb::module_& m) {
    nb::class_<Alphabet>(m, "Alphabet",
                         "An interned, ordered set of 1 to 127 distinct ASCII symbols ('-' is reserved for gaps).")
        .def_static(
            "get", [](std::string_view symbols) -> const Alphabet& { return Alphabet::get(symbols); }, "symbols"_a,
            nb::rv_policy::reference,
            "Return the interned Alphabet for `symbols`, creating it if new. Calling it twice with the same "
            "symbols returns the same object.")
        .def_prop_ro(
            "symbols", [](const Alphabet& a) { return a.symbols(); }, "The symbol string, in index order.")
        .def_prop_ro("size", &Alphabet::size, "Number of symbols, N.")
        .def(
            "index_of", [](const Alphabet& a, char c) { return a.index_of(c); }, "c"_a,
            "Index of character `c`, or -1 if it is not in this alphabet.")
        .def(
            "contains", [](const Alphabet& a, char c) { return a.contains(c); }, "c"_a)
        .def(
            "encode",
            [](const Alphabet& a, std::string_view s) {
                // encode_sequence fills a byte vector of indices. The bytes are widened to int
                // here so Python receives a list of plain integers.
                std::vector<uint8_t> codes;
                encode_sequence(a, s, codes);
                return std::vector<int>(codes.begin(), codes.end());
            },
            "s"_a,
            "Validate and encode `s` to a list of alphabet indices. Raises ValueError on any character outside "
            "the alphabet; case is significant ('d' is not 'D').")
        .def(
            "decode",
            [](const Alphabet& a, const std::vector<uint8_t>& indices) {
                std::string out;
                out.reserve(indices.size());
                for (uint8_t i : indices) {
                    // Any index at or past the alphabet size is rejected before it is used to
                    // index the symbols. For "ACGT", indices 0 to 3 map to 'A' to 'T', and 4
                    // raises.
                    if (i >= a.size())
                        throw std::invalid_argument("varkel: index " + std::to_string(i) +
                                                    " is out of range for alphabet " + dquote(a.symbols()) +
                                                    " of " + std::to_string(a.size()) + " symbols");
                    out += a.symbols()[i];
                }
                return out;
            },
            "indices"_a, "Return the symbols at the given indices, concatenated.")
        .def("__len__", &Alphabet::size)
        .def(
            "__eq__",
            [](const Alphabet& a, nb::handle other) -> nb::object {
                // Returning NotImplemented for non-Alphabet operands lets Python fall back to the
                // other operand's comparison. Comparing addresses is enough because get returns
                // the same object for the same symbols.
                if (!nb::isinstance<Alphabet>(other)) return nb::borrow(Py_NotImplemented);
                return nb::bool_(&a == &nb::cast<const Alphabet&>(other));
            },
            nb::is_operator())
        .def("__hash__", [](const Alphabet& a) { return reinterpret_cast<intptr_t>(&a) >> 4; })
        .def("__repr__", [](const Alphabet& a) { return "Alphabet(" + dquote(a.symbols()) + ")"; });
}

void register_subst_matrix(nb::module_& m) {
    nb::class_<SubstMatrix>(m, "SubstMatrix", "A substitution matrix over an alphabet.")
        .def(
            "__init__",
            [](SubstMatrix* self, MatrixIn matrix, std::string_view alphabet) {
                // Validation happens before the placement new. If it throws, self is never
                // constructed. The default alphabet is kProteinSymbols.
                const Alphabet& a = alphabet_for_matrix(matrix, alphabet);
                new (self) SubstMatrix(a, copy_matrix(matrix));
            },
            "matrix"_a, "alphabet"_a = kProteinSymbols,
            "Construct from an (N, N) float64 NumPy array; `alphabet` is a string of N symbols in row and column "
            "order, by default the canonical amino-acid order \"ACDEFGHIKLMNPQRSTVWY\".")
        .def(
            "score",
            [](const SubstMatrix& s, std::string_view a, std::string_view b) {
                // The arguments arrive as strings, so length is checked first. An unknown
                // character in either argument raises through throw_not_in_alphabet.
                if (a.size() != 1 || b.size() != 1) throw nb::value_error("score() expects single-character strings");
                const int ia = s.alphabet->index_of(a[0]);
                if (ia < 0) throw_not_in_alphabet(*s.alphabet, static_cast<unsigned char>(a[0]));
                const int ib = s.alphabet->index_of(b[0]);
                if (ib < 0) throw_not_in_alphabet(*s.alphabet, static_cast<unsigned char>(b[0]));
                // Row-major lookup: with N = 20, ia = 2 and ib = 5, the score is read from flat
                // offset 2 * 20 + 5 = 45.
                return s.matrix[static_cast<size_t>(ia) * s.size() + ib];
            },
            "a"_a, "b"_a, "Return substitution score for the two given single-character strings.")
        .def(
            "to_matrix",
            [](const SubstMatrix& s) {
                // Exports a fresh N x N array built from the flat storage, in alphabet order.
                const size_t n = static_cast<size_t>(s.size());
                return matrix_to_numpy_f64(s.matrix.data(), n, n);
            },
            "Export as an (N, N) float64 numpy array in alphabet order.")
        .def_prop_ro("size", &SubstMatrix::size, "Alphabet size N.")
        .def_prop_ro(
            "alphabet", [](const SubstMatrix& s) { return s.alphabet->symbols(); },
            "Alphabet string (length N) defining row/column order.");
}

void register_align_params(nb::module_& m) {
    nb::class_<AlignParams>(
        m, "AlignParams",
        "Alignment parameters: a substitution matrix with asymmetric gap costs. Also the type of every gradient.")
        .def(
            "__init__",
            [](AlignParams* self, MatrixIn matrix, std::string_view alphabet, double oa, double ea, double ob,
               double eb) {
                // Follows the same check-then-construct order as SubstMatrix. The gap costs pass
                // through in the order open A, extend A, open B, extend B.
                const Alphabet& a = alphabet_for_matrix(matrix, alphabet);
                new (self) AlignParams(a, copy_matrix(matrix), oa, ea, ob, eb);
            },
            "matrix"_a, "alphabet"_a = kProteinSymbols, "gap_open_a"_a = 0.0, "gap_extend_a"_a = 0.0,
            "gap_open_b"_a = 0.0, "gap_extend_b"_a = 0.0,
            "Alignment parameters bundling a substitution matrix with asymmetric gap costs.\n\n"
            "`alphabet` is the symbol order of the N x N matrix (default: the canonical amino-acid order). "
            "`gap_open_a` / `gap_extend_a` are the penalties for gaps in sequence A (Y state), `gap_open_b` / "
            "`gap_extend_b` those for gaps in sequence B (X state); all gap values default to 0.0. An AlignParams "
            "always has an alphabet, so a zero gradient accumulator is built from one of the matrices already in "
            "use rather than from a default-constructed AlignParams.")
        .def(
            "__init__",
            [](AlignParams* self, const SubstMatrix& s, double oa, double ea, double ob, double eb) {
                // The SubstMatrix already pairs a matrix with its alphabet, so no shape or length
                // check is needed before copying both.
                new (self) AlignParams(*s.alphabet, s.matrix, oa, ea, ob, eb);
            },
            "matrix"_a, "gap_open_a"_a = 0.0, "gap_extend_a"_a = 0.0, "gap_open_b"_a = 0.0, "gap_extend_b"_a = 0.0,
            "Construct from a SubstMatrix, which carries its own alphabet, plus gap costs; preferred over the "
            "array form since no alphabet mismatch is possible.")
        .def("to_dict", &params_to_dict,
             "Return the parameters as a dict: \"matrix\" (an N x N array), \"alphabet\" and the four gap fields; "
             "convenient for inspecting a gradient.")
        .def_prop_rw(
            "matrix", [](const AlignParams& p) { return SubstMatrix(*p.alphabet, p.matrix); },
            [](AlignParams& p, const SubstMatrix& s) {
                // The alphabets are compared by address, which works because they are interned.
                // Assigning a matrix built over "ACGT" to params over the protein alphabet raises
                // here.
                if (s.alphabet != p.alphabet)
                    throw std::invalid_argument("varkel: cannot assign a matrix over alphabet " +
                                                dquote(s.alphabet->symbols()) + " to params over " +
                                                dquote(p.alphabet->symbols()));
                // Only the values are replaced; the params keep their own alphabet pointer.
                // Reading `matrix` returns a new SubstMatrix, so mutating that object does not
                // write back.
                p.matrix = s.matrix;
            })
        .def_rw("gap_open_a", &AlignParams::gap_open_a)
        .def_rw("gap_extend_a", &AlignParams::gap_extend_a)
        .def_rw("gap_open_b", &AlignParams::gap_open_b)
        .def_rw("gap_extend_b", &AlignParams::gap_extend_b)
        .def("__add__",
             [](const AlignParams& a, const AlignParams& b) {
                 // Works on a copy so that both operands are left unchanged. This is the
                 // non-mutating counterpart of __iadd__.
                 AlignParams r(a);
                 r += b;
                 return r;
             })
        .def(
            "__iadd__", [](AlignParams& a, const AlignParams& b) -> AlignParams& { return a += b; },
            nb::rv_policy::reference)
        .def("__mul__", [](const AlignParams& a, double x) { return a * x; })
        .def("__rmul__", [](const AlignParams& a, double x) { return a * x; })
        .def(
            "__imul__",
            [](AlignParams& a, double x) -> AlignParams& {
                // Scales in place and returns the same object under the reference policy, so `p *=
                // x` in Python keeps the existing object rather than rebinding to a copy.
                a.scale(x);
                return a;
            },
            nb::rv_policy::reference)
        .def("__neg__", [](const AlignParams& a) { return a * -1.0; })
        .def("__sub__",
             [](const AlignParams& a, const AlignParams& b) {
                 // Subtraction is built as a + (-1 * b), reusing the scalar multiply and += rather
                 // than a separate element-wise difference.
                 AlignParams neg = b * -1.0;
                 AlignParams r(a);
                 r += neg;
                 return r;
             })
        .def(
            "__isub__", [](AlignParams& a, const AlignParams& b) -> AlignParams& { return a += b * -1.0; },
            nb::rv_policy::reference);
}

// Each read of `scores` converts the stored vector into a new array. `grad` instead returns a
// reference kept valid by the owning BatchResult, so in-place changes to it, such as `*=`, alter
// the stored gradient.
void register_batch_result(nb::module_& m) {
    nb::class_<BatchResult>(m, "BatchResult", "Per-problem scores and one summed gradient of a streaming align.")
        .def_prop_ro(
            "scores", [](const BatchResult& r) { return vector_to_numpy_f64(r.scores); }, nb::rv_policy::move,
            "Alignment scores, shape (N,).")
        .def_prop_ro(
            "grad", [](BatchResult& r) -> AlignParams& { return r.grad; }, nb::rv_policy::reference_internal,
            "Summed gradient over the batch as an AlignParams object.");
}

}  // namespace varkel::py
