/*
 * Converts the text names of the enumerated settings to their integer codes and back, and checks
 * the two numeric settings whose range is shared. Each parser compares the string exactly, case
 * included. On any other value it throws invalid_argument through throw_unknown, whose message
 * lists the accepted names. Each printer maps a code back to its name and falls to a default name
 * for any code it does not match, so printing never throws.
 */
#include "model/settings.hpp"

#include <cfloat>
#include <initializer_list>
#include <stdexcept>

#include "model/text.hpp"

namespace varkel {

namespace {

// "varkel: unknown <option> "<value>" (expected "a", "b" or "c")"
[[noreturn]] void throw_unknown(const char* option, std::string_view value,
                                std::initializer_list<const char*> accepted) {
    std::string msg = std::string("varkel: unknown ") + option + " " + dquote(value) + " (expected ";
    size_t k = 0;
    const size_t n = accepted.size();
    for (const char* a : accepted) {
        // Separators go before every name but the first: ", " normally and " or " before the last.
        // With three names, k = 1 adds ", " and k = 2 (k + 1 == n) adds " or ". With two names the
        // only separator is " or ".
        if (k > 0) msg += (k + 1 == n) ? " or " : ", ";
        msg += dquote(a);
        ++k;
    }
    msg += ")";
    throw std::invalid_argument(msg);
}

}  // namespace

int32_t parse_gap_model(std::string_view s) {
    if (s == "linear") return kLinear;
    if (s == "affine") return kAffine;
    throw_unknown("gap_model", s, {"linear", "affine"});
}

int32_t parse_mode(std::string_view s) {
    if (s == "global") return kGlobal;
    if (s == "local") return kLocal;
    throw_unknown("mode", s, {"global", "local"});
}

int32_t parse_pair_fill(std::string_view s) {
    // Pair fill codes are bare integers, 0 for striped and 1 for rowwise, matching pair_fill_name
    // below.
    if (s == "striped") return 0;
    if (s == "rowwise") return 1;
    throw_unknown("fill", s, {"striped", "rowwise"});
}

BatchFill parse_batch_fill(std::string_view s) {
    // A batch fill is the pair {fill_rowwise, fill_interpair}: "interpair" sets only the second
    // flag, "rowwise" only the first, and "striped" neither.
    if (s == "interpair") return {0, 1};
    if (s == "striped") return {0, 0};
    if (s == "rowwise") return {1, 0};
    // The option name "fill" is shared with parse_pair_fill, but only this parser also accepts
    // "interpair".
    throw_unknown("fill", s, {"striped", "rowwise", "interpair"});
}

int32_t parse_soft_impl(std::string_view s) {
    if (s == "scaled") return kSoftScaled;
    if (s == "scaled_or_log") return kSoftScaledOrLog;
    if (s == "log") return kSoftLog;
    throw_unknown("soft_impl", s, {"scaled", "scaled_or_log", "log"});
}

int32_t parse_grad_mode(std::string_view s) {
    if (s == "hard") return kGradHard;
    if (s == "soft") return kGradSoft;
    if (s == "none") return kGradNone;
    throw_unknown("grad_mode", s, {"hard", "soft", "none"});
}

int32_t parse_traceback(std::string_view s) {
    if (s == "auto") return kTbAuto;
    if (s == "pointers") return kTbPointers;
    if (s == "scores") return kTbScores;
    if (s == "hirschberg") return kTbHirschberg;
    if (s == "hirschberg_pmax") return kTbHirschbergPmax;
    throw_unknown("traceback", s, {"auto", "pointers", "scores", "hirschberg", "hirschberg_pmax"});
}

// Only the matching code prints as the marked name; every other value prints as the alternative,
// so gap_model_name(7) gives "linear".
const char* gap_model_name(int32_t v) { return v == kAffine ? "affine" : "linear"; }
const char* mode_name(int32_t v) { return v == kLocal ? "local" : "global"; }
const char* pair_fill_name(int32_t v) { return v == 1 ? "rowwise" : "striped"; }
const char* batch_fill_name(BatchFill f) {
    // The interpair flag takes precedence over the row flag. {1, 1} prints "interpair", and
    // parsing that name back gives {0, 1}.
    if (f.fill_interpair) return "interpair";
    return f.fill_rowwise ? "rowwise" : "striped";
}
const char* soft_impl_name(int32_t v) {
    switch (v) {
        case kSoftScaledOrLog: return "scaled_or_log";
        case kSoftLog: return "log";
        default: return "scaled";
    }
}
const char* grad_mode_name(int32_t v) {
    switch (v) {
        case kGradHard: return "hard";
        case kGradSoft: return "soft";
        // kGradNone and any unmatched code both print "none".
        default: return "none";
    }
}
const char* traceback_name(int32_t v) {
    switch (v) {
        case kTbScores: return "scores";
        case kTbPointers: return "pointers";
        case kTbHirschberg: return "hirschberg";
        case kTbHirschbergPmax: return "hirschberg_pmax";
        // kTbAuto and any unmatched code both print "auto".
        default: return "auto";
    }
}

void check_hb_cutoff(int32_t value) {
    if (value < 1) throw std::invalid_argument("varkel: hb_cutoff must be >= 1");
}

void check_soft_temperature(double t) {
    // The range test is negated so that NaN, which fails every comparison, is rejected. Infinity
    // exceeds DBL_MAX, and zero or negative values fail the first test. For example, 0.5 passes
    // while 0.0 and inf throw.
    if (!(0.0 < t && t <= DBL_MAX))
        throw std::invalid_argument("varkel: soft temperature must be finite and > 0, got " + fmt_f6(t));
}

}  // namespace varkel
