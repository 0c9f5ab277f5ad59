#pragma once
// The problem set-up shared by every free alignment function: the guide from
// aligned strings, the encoding, the kernel level and the aligner settings, in
// the order in which their faults are reported.
#include <string_view>
#include <vector>

#include "kernels/isa_level.hpp"
#include "model/encode.hpp"
#include "model/pair_aligner.hpp"
#include "model/settings.hpp"

namespace varkel {

// What the set-up derives from the arguments before any aligner exists.
struct FreeCall {
    std::vector<int32_t> guide;  // empty: no guide
    EncodedPair codes;
    int32_t isa_level = kIsaAuto;
    bool banded = false;  // the banded programme runs
};

// The arguments, read in the order their faults are reported: the guide, the
// encoding, (between_encode_and_kernel: extra parsing, e.g. soft_impl), the
// kernel level, and the choice of programme.
template <typename Between>
FreeCall prepare_free_call(std::string_view seq_a, std::string_view seq_b, const AlignParams& params,
                           int32_t band, std::string_view aligned_a, std::string_view aligned_b,
                           std::string_view kernel, Between&& between_encode_and_kernel) {
    FreeCall call;
    call.guide = optional_guide_j(aligned_a, aligned_b);
    call.codes = encode_pair(seq_a, seq_b, params);
    between_encode_and_kernel();
    call.isa_level = parse_backend(kernel);
    call.banded = band > 0 || !call.guide.empty();
    return call;
}

inline FreeCall prepare_free_call(std::string_view seq_a, std::string_view seq_b, const AlignParams& params,
                                  int32_t band, std::string_view aligned_a, std::string_view aligned_b,
                                  std::string_view kernel) {
    return prepare_free_call(seq_a, seq_b, params, band, aligned_a, aligned_b, kernel, [] {});
}

// The settings of a full aligner: the instance's default traceback with the auto flag.
template <typename T, int Gap, int Mode>
void configure_free_aligner(PairAligner<T, Gap, Mode>& al, int32_t isa_level) {
    al.set_traceback(kTbAuto, resolve_auto_traceback<T, Gap, Mode>());
    al.isa_level = isa_level;
}

// The settings of a banded aligner: pointers traceback with the auto flag.
template <typename T, int Gap, int Mode>
void configure_free_aligner(BandedPairAligner<T, Gap, Mode>& al, int32_t isa_level) {
    al.traceback = kTbPointers;
    al.traceback_auto = 1;
    al.isa_level = isa_level;
}

// The encoded pair into the aligner under params and band (a banded aligner also
// takes the guide, moved out of the call).
template <typename T, int Gap, int Mode>
void load_free_problem(PairAligner<T, Gap, Mode>& al, FreeCall& call, const AlignParams& params, int32_t band) {
    al.set_problem(call.codes.codes_a.data(), call.codes.codes_a.size(), call.codes.codes_b.data(),
                   call.codes.codes_b.size(), params, band);
}

template <typename T, int Gap, int Mode>
void load_free_problem(BandedPairAligner<T, Gap, Mode>& al, FreeCall& call, const AlignParams& params,
                       int32_t band) {
    al.set_problem(call.codes.codes_a.data(), call.codes.codes_a.size(), call.codes.codes_b.data(),
                   call.codes.codes_b.size(), params, band, std::move(call.guide));
}

}  // namespace varkel
