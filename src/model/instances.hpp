#pragma once
// The eight (scalar type, gap model, alignment mode) instances that every
// templated aligner piece is built for.
#include "model/settings.hpp"

// Applies X(T, Gap, Mode) to each of the eight instances.
#define VARKEL_ALIGNER_INSTANCES(X) \
    X(float, kLinear, kGlobal)      \
    X(float, kLinear, kLocal)       \
    X(float, kAffine, kGlobal)      \
    X(float, kAffine, kLocal)       \
    X(double, kLinear, kGlobal)     \
    X(double, kLinear, kLocal)      \
    X(double, kAffine, kGlobal)     \
    X(double, kAffine, kLocal)
