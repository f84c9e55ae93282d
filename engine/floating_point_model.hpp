// The floating-point model that bit-identical results depend on. A build that breaks it must not
// compile, rather than quietly give other crops on some machines.
#pragma once

#include <cfloat>
#include <limits>

// Fast-math reorders and fuses operations and assumes no NaN or infinity, all of which the engine
// meets on purpose. Its parts are refused one by one where the compiler names them: GCC 12 and
// Clang 14 define __FINITE_MATH_ONLY__ as 1 under -ffinite-math-only; GCC alone defines
// __ASSOCIATIVE_MATH__ (-fassociative-math, which it honours only with -fno-signed-zeros and
// -fno-trapping-math), __RECIPROCAL_MATH__ (-freciprocal-math, x / y as x * (1 / y)) and
// __NO_SIGNED_ZEROS__ (-fno-signed-zeros, -0 treated as +0). -fno-math-errno, -fno-trapping-math
// and -frounding-math also define macros but change no result of the engine. Contraction
// (-ffp-contract=fast) and Clang's -fassociative-math, -freciprocal-math and -fno-signed-zeros
// define none: the exact tests and the golden hashes catch those.
#if defined(__FAST_MATH__)
#error "the engine must not be compiled with fast-math"
#endif
#if defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "the engine must not be compiled with -ffinite-math-only: it plans NaN and infinite boxes"
#endif
#if defined(__ASSOCIATIVE_MATH__)
#error "the engine must not be compiled with -fassociative-math: each sum has a fixed order"
#endif
#if defined(__RECIPROCAL_MATH__)
#error "the engine must not be compiled with -freciprocal-math: each division rounds once"
#endif
#if defined(__NO_SIGNED_ZEROS__)
#error "the engine must not be compiled with -fno-signed-zeros: -0 is a result of its own"
#endif

// x87 keeps intermediates in 80 bits, so a float expression would round differently from SSE and
// from every other architecture; each operation must round to float on its own.
static_assert(FLT_EVAL_METHOD == 0, "float expressions must be evaluated in float (use SSE math)");
static_assert(std::numeric_limits<float>::is_iec559, "the engine needs IEEE 754 binary32 floats");
static_assert(std::numeric_limits<double>::is_iec559, "the engine needs IEEE 754 binary64 doubles");

// A fused multiply-add rounds once where the engine rounds twice. Contraction is turned off by a
// pragma at the top of each engine source file, and not here: in a header it would reach the
// includer's own code, which may want its fused operations. The pragma is not enough: Clang lets
// -ffp-contract=fast on the command line override it and fuses in its code generator, after the
// pragma has been seen. So every float product of the engine is also formed by product() below,
// which hands the rounded product to the next operation through an empty assembly statement: the
// compiler cannot see a multiplication there to fuse with, whatever its flags. A product of two
// floats widened to double is exact and needs none: fused or not, the sum rounds once.

namespace kavrelin::detail {

// The value, rounded as the operation that made it left it, in a register that no later operation
// can be fused with. Costs no instruction.
[[nodiscard]] inline float rounded(float value) {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__)) && \
    defined(__SSE__)
    __asm__("" : "+x"(value));
#elif (defined(__GNUC__) || defined(__clang__)) && defined(__aarch64__)
    __asm__("" : "+w"(value));
#elif (defined(__GNUC__) || defined(__clang__)) && \
    ((defined(__riscv) && defined(__riscv_flen)) || defined(__s390x__) || defined(__powerpc__))
    __asm__("" : "+f"(value));
#elif (defined(__GNUC__) || defined(__clang__)) && !defined(__wasm__)
    // Elsewhere through memory; WebAssembly has no fused multiply-add to fear.
    __asm__("" : "+m"(value));
#endif
    return value;
}

// x * y in float, rounded on its own before any use.
[[nodiscard]] inline float product(float x, float y) { return rounded(x * y); }

}  // namespace kavrelin::detail
