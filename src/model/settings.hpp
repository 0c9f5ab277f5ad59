/*
 * Declares the int32_t codes of the enumerated settings and the text parsers and printers for
 * them. Also declares BatchSettings, the values a batch starts from. The codes are plain integers,
 * so the settings fields store them and compare them without casts.
 */
#pragma once
// Enumerated settings, their parsers and printers, and the batch-wide settings.
#include <cstdint>
#include <string>
#include <string_view>

namespace varkel {

enum GapModel : int32_t { kLinear = 0, kAffine = 1 };
enum AlignMode : int32_t { kGlobal = 0, kLocal = 1 };
enum GradMode : int32_t { kGradNone = 0, kGradHard = 1, kGradSoft = 2 };
enum TracebackMode : int32_t {
    kTbScores = 0,
    kTbPointers = 1,
    kTbHirschberg = 2,
    kTbHirschbergPmax = 3,
    kTbAuto = 4,
};
enum SoftImpl : int32_t { kSoftScaled = 0, kSoftScaledOrLog = 1, kSoftLog = 2 };

// The two batch fill flags, fill_rowwise in the low byte.
struct BatchFill {
    // parse_batch_fill builds this struct by brace initialisation, so the first value it lists is
    // always fill_rowwise.
    uint8_t fill_rowwise;
    uint8_t fill_interpair;
};

int32_t parse_gap_model(std::string_view s);
int32_t parse_mode(std::string_view s);
int32_t parse_pair_fill(std::string_view s);
BatchFill parse_batch_fill(std::string_view s);
int32_t parse_soft_impl(std::string_view s);
int32_t parse_grad_mode(std::string_view s);
int32_t parse_traceback(std::string_view s);

const char* gap_model_name(int32_t v);
const char* mode_name(int32_t v);
const char* pair_fill_name(int32_t v);
const char* batch_fill_name(BatchFill f);
const char* soft_impl_name(int32_t v);
const char* grad_mode_name(int32_t v);
const char* traceback_name(int32_t v);

// The shared range checks of the Hirschberg cutoff and the soft temperature.
void check_hb_cutoff(int32_t value);
void check_soft_temperature(double t);

struct BatchSettings {
    int32_t n_threads = 0;
    int32_t traceback = kTbAuto;
    int32_t hb_cutoff = 512;
    uint8_t fill_rowwise = 0;
    // The default {0, 1} is interpair fill, the value parse_batch_fill gives for "interpair".
    // SeqPairT::create clears both flags, which selects striped fill.
    uint8_t fill_interpair = 1;
    int32_t soft_impl = kSoftScaled;
    double soft_temperature = 1.0;
    uint8_t soft_guide_lazy = 0;
    uint8_t soft_guide_posterior = 0;
    uint8_t schedule_sorted = 0;
    double reserve_frac = 0.0;
    double long_cost_ratio = 1.0;
    double weight_lo = 500;
    double weight_hi = 1700;
    uint8_t profile = 0;

    // Each setter checks before it assigns, so when invalid_argument is thrown the field keeps its
    // old value.
    void set_hb_cutoff(int32_t value) {
        check_hb_cutoff(value);
        hb_cutoff = value;
    }
    void set_soft_temperature(double t) {
        check_soft_temperature(t);
        soft_temperature = t;
    }
};

}  // namespace varkel
