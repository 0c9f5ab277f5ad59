// The module body: registers every class, function and constant in a fixed order.
#include "bindings/common.hpp"
#include "dp/viterbi_driver.hpp"
#include "kernels/isa_level.hpp"
#include "model/encode.hpp"

namespace varkel::py {
namespace {

// Two levels are needed so that the argument is macro-expanded before # turns it into text. Under
// gcc 15, VARKEL_STR(__GNUC__) becomes "15", whereas VARKEL_STR2(__GNUC__) alone would give
// "__GNUC__".
#define VARKEL_STR2(x) #x
#define VARKEL_STR(x) VARKEL_STR2(x)
#if defined(__clang__)
// clang is tested first because clang also defines __GNUC__; without this order it would be
// reported as gcc. The adjacent string literals join into one string at compile time.
constexpr const char* kCompiledWith =
    "clang " VARKEL_STR(__clang_major__) "." VARKEL_STR(__clang_minor__) "." VARKEL_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr const char* kCompiledWith =
    "gcc " VARKEL_STR(__GNUC__) "." VARKEL_STR(__GNUC_MINOR__) "." VARKEL_STR(__GNUC_PATCHLEVEL__);
#else
// Any other compiler gets this fixed placeholder text, so compiled_with() still returns a string
// of the same shape.
constexpr const char* kCompiledWith = "unknown 0.0.0";
#endif

// Each name becomes a module attribute holding the Alphabet that Alphabet::get returns for its
// symbols. rv_policy::reference gives Python a non-owning reference, so that object must outlive
// every use of these attributes.
void register_alphabet_constants(nb::module_& m) {
    // Held as a std::string so the PROTEIN variants can be built by appending "X", "UO" or "UOX"
    // to it.
    const std::string protein = kProteinSymbols;
    const std::pair<const char*, std::string> builtin[] = {
        {"DNA", "ACGT"},
        {"DNA_N", "ACGTN"},
        {"RNA", "ACGU"},
        {"RNA_N", "ACGUN"},
        {"PROTEIN", protein},
        {"PROTEIN_X", protein + "X"},
        {"PROTEIN_UO", protein + "UO"},
        {"PROTEIN_UOX", protein + "UOX"},
        {"NCBI_PROTEIN", "ARNDCQEGHILKMFPSTWYVBZX"},
        {"IUPAC_DNA", "ATGCSWRYKMBVHDN"},
    };
    // The structured binding splits each entry into the attribute name and its symbol string.
    for (const auto& [name, symbols] : builtin)
        m.attr(name) = nb::cast(Alphabet::get(symbols), nb::rv_policy::reference);
}

void register_module_functions(nb::module_& m) {
    // Returns a copy of the compile-time string; it is fixed for the life of the loaded module.
    m.def(
        "compiled_with", [] { return std::string(kCompiledWith); },
        "The compiler and version that built the extension, e.g. \"gcc 15.2.1\" or \"clang 18.1.3\", captured at "
        "build time: the dependable way to tell which toolchain produced the loaded module.");
    // Same body as get_isa_level below, so the two names always report the same level.
    m.def(
        "simd_isa", [] { return isa_name(current_isa_level()); },
        "Which level the vector kernels are dispatched to (\"sse2\" on x86-64, \"neon\" on 64-bit Arm, or "
        "\"scalar_fallback\" for the plain code). An alias of get_isa_level(); worth checking before concluding "
        "that the vector kernels did not help. VARKEL_ISA or set_isa_level() force a level.");
    m.def(
        "available_isa_levels", [] { return available_isa_levels(); },
        "The levels this processor can run, weakest first.");
    m.def(
        "get_isa_level", [] { return isa_name(current_isa_level()); },
        "The level the vector kernels are currently dispatched to.");
    // The lambda returns nothing, so Python receives None; any error comes from set_isa_level
    // itself.
    m.def(
        "set_isa_level", [](std::string_view level) { set_isa_level(level); }, "level"_a,
        "Force the processor level, for testing: forcing a weaker level than the processor supports is how a "
        "level's bit-exactness is tested. An unknown name or a level the processor cannot run raises ValueError; "
        "\"auto\" restores the best level. Not safe to change while work is in flight, so set it before "
        "dispatching. The environment variable VARKEL_ISA=<level> forces a level when the level is first looked "
        "up (unless this was called before), but never raises: a name that is not an available level leaves the "
        "vector level in place without a word.");
    // Only entries 1, 2 and 3 of the counts are copied out, under the keys twopass, fused3 and
    // default. A new dict is built on each call, so a dict already returned does not change with
    // later kernel calls.
    m.def(
        "_score_only_forms",
        [] {
            const auto runs = dp::score_only_forms_run();
            nb::dict d;
            d["twopass"] = runs[1];
            d["fused3"] = runs[2];
            d["default"] = runs[3];
            return d;
        },
        "Private, read-only: how many score-only vector kernel calls on this thread ran each form since the "
        "module loaded (VARKEL_SCORE_VARIANT picks the form for finite problems).");
    // Wrapped in a lambda that takes string_views, so Python str arguments bind to it directly.
    m.def(
        "guide_j_from_aligned",
        [](std::string_view a, std::string_view b) { return guide_j_from_aligned(a, b); }, "a_aligned"_a,
        "b_aligned"_a,
        "Convert a pair of aligned strings ('-' for gaps) to a guide_j vector of length m + 1 whose entry i is "
        "the column j after consuming i characters of a.");
}

}  // namespace
}  // namespace varkel::py

// NB_MODULE defines the init function that Python runs on import; names and types are added in the
// order below. register_alphabet must come before register_alphabet_constants, because casting the
// Alphabet objects to Python needs their type bound first.
NB_MODULE(varkel_ext, m) {
    using namespace varkel::py;
    m.doc() = "varkel: differentiable pairwise sequence alignment (a nanobind extension module).";
    register_alphabet(m);
    register_alphabet_constants(m);
    register_subst_matrix(m);
    register_align_params(m);
    register_module_functions(m);
    // The free functions, float32 then float64; each scalar type registers its
    // score and hard-gradient functions, then its soft-gradient functions.
    register_free_functions<float>(m, "");
    register_soft_free_functions<float>(m, "");
    register_free_functions<double>(m, "_double");
    register_soft_free_functions<double>(m, "_double");
    // BatchResult is the type that SeqPairBatch.align() returns.
    register_batch_result(m);
    // Each class name maps to one scalar type: the plain names use float and the names ending in
    // Double use double.
    register_seq_pair<float>(m, "SeqPair");
    register_seq_pair<double>(m, "SeqPairDouble");
    register_seq_pair_batch<float>(m, "SeqPairBatch");
    register_seq_pair_batch<double>(m, "SeqPairBatchDouble");
    register_soft_diagnostics(m);
    register_inter_check(m);
    register_stream_diagnostics(m);
    // The logistic submodule is added last; its step() accepts either batch class.
    register_logistic(m);
}
