#pragma once
// The namespace of code compiled for one instruction set. The soft kernel
// sources are built a second time for the processor's FMA instruction (x86-64
// only; the build defines VARKEL_FMA_COPY for that copy); every inline function
// and template they instantiate from this project sits in an inline namespace
// named after the copy, so no code compiled with the extra instructions can be
// merged by the linker with the plain copy that runs on every processor. The
// copy is named by the build, not by the compiler's target flags, so a plain
// build for a newer processor (-march=native) still gives two distinct copies.
#if defined(VARKEL_FMA_COPY) && (defined(__x86_64__) || defined(_M_X64))
#define VARKEL_ISA_NS isa_fma
#else
#define VARKEL_ISA_NS isa_base
#endif

// Whether this copy may use the FMA instruction.
#if defined(__FMA__) && (defined(__x86_64__) || defined(_M_X64))
#define VARKEL_ISA_HAS_FMA 1
#endif
