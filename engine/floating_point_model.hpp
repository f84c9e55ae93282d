// The floating-point model that bit-identical results depend on. A build that breaks it must not
// compile, rather than quietly give other crops on some machines.
#pragma once

#include <cfloat>
#include <limits>

// Fast-math reorders and fuses operations and assumes no NaN or infinity, all of which the engine
// meets on purpose.
#if defined(__FAST_MATH__)
#error "the engine must not be compiled with fast-math"
#endif

// x87 keeps intermediates in 80 bits, so a float expression would round differently from SSE and
// from every other architecture; each operation must round to float on its own.
static_assert(FLT_EVAL_METHOD == 0, "float expressions must be evaluated in float (use SSE math)");
static_assert(std::numeric_limits<float>::is_iec559, "the engine needs IEEE 754 binary32 floats");
static_assert(std::numeric_limits<double>::is_iec559, "the engine needs IEEE 754 binary64 doubles");

// A fused multiply-add rounds once where the engine rounds twice. Clang honours the standard
// pragma; GCC ignores it and gets -ffp-contract=off from the build, which a test checks.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif
