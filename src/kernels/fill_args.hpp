#pragma once
// Argument records of the striped full fills and the striped score-only fills.
// A driver zero-fills the record on its stack, sets the inputs and passes its
// address; the kernel writes the outputs back into it.
#include <cstdint>

#include "model/workspace.hpp"

namespace varkel {

template <typename T>
struct StripedFillArgsT {
    const uint8_t* codes_a;
    int32_t len_a;
    const uint8_t* codes_b;
    int32_t len_b;
    const T* matrix;
    int32_t alphabet_size;
    T gap_open_a;
    T gap_extend_a;
    T gap_open_b;
    T gap_extend_b;
    int32_t mode;  // 0 global, nonzero local
    DpWorkspace<T>* workspace;
    // Outputs.
    double score;
    int32_t end_i;
    int32_t end_j;
    int32_t end_state;
    // The striped layout of the tables or planes the kernel filled.
    int32_t seg_len;
    int32_t lanes;
};

template <typename T>
struct ScoreOnlyArgsT {
    const uint8_t* codes_a;
    int32_t len_a;
    const uint8_t* codes_b;
    int32_t len_b;
    const T* matrix;
    int32_t alphabet_size;
    T gap_open_a;  // 0 for linear gaps
    T gap_extend_a;
    T gap_open_b;  // 0 for linear gaps
    T gap_extend_b;
    int32_t mode;     // 0 global, nonzero local
    int32_t variant;  // dp::score_variant_from_env(): 0 default, 1 twopass, 2 fused3
    DpWorkspace<T>* workspace;
    // Output.
    double score;
    int32_t form;  // the form that ran: 0 none (B empty), 1 twopass, 2 fused3, 3 default (H/E/F)
};

}  // namespace varkel
