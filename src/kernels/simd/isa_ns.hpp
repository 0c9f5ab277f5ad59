#pragma once
// The namespace of code compiled for one instruction set. Sources built a second
// time for the processor's FMA instruction (x86-64 only) define __FMA__; every
// inline function and template they instantiate from this project sits in an
// inline namespace named after that instruction set, so no copy compiled with
// the extra instructions can be merged by the linker with the plain copy that
// runs on every processor.
#if defined(__FMA__) && (defined(__x86_64__) || defined(_M_X64))
#define VARKEL_ISA_NS isa_fma
#define VARKEL_ISA_HAS_FMA 1
#else
#define VARKEL_ISA_NS isa_base
#endif
