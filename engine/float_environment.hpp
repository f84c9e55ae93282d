// The float environment that the engine's arithmetic is exact in, held for the length of a call.
//
// The engine's results are bit-identical only under IEEE 754's default environment: round to
// nearest, subnormal inputs and results kept as they are, and no exception trapping. The process
// may be in another one: a library built with -ffast-math switches on flush-to-zero and
// denormals-are-zero for the whole process when it is loaded (its crtfastmath.o does), fesetround()
// changes how every float operation rounds, and feenableexcept() makes an invalid operation, which
// the engine meets on purpose with NaN and infinite boxes, a signal.
//
// FloatEnvironmentGuard reads the CPU's float control register when it is made, writes the
// engine's value only where that differs, and writes the caller's value back when it goes out of
// scope, also when an exception leaves the scope: the caller's control bits and exception flags
// come back exactly as they were, so the flags that the engine's NaN and infinities raise never
// reach it. One register read and compare each way in the usual case; the full fegetenv() and
// fesetenv() also save and load the x87 unit, which the engine does not use, and cost over ten
// times as much (engine/bench/float_environment_bench.cpp).
//
// cluster_and_crop and merge_overlapping_crops hold one. compute_crop, called many times inside a
// call, does not: a caller that uses it alone in a process of unknown state holds a guard itself.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64) || (defined(__i386__) && defined(__SSE__)) || \
    (defined(_M_IX86_FP) && _M_IX86_FP >= 1)
#define KAVRELIN_FLOAT_ENVIRONMENT_MXCSR 1
#include <xmmintrin.h>
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#define KAVRELIN_FLOAT_ENVIRONMENT_FPCR 1
#elif defined(__riscv) && defined(__riscv_flen) && (defined(__GNUC__) || defined(__clang__))
#define KAVRELIN_FLOAT_ENVIRONMENT_FCSR 1
#elif defined(__s390x__) && (defined(__GNUC__) || defined(__clang__))
#define KAVRELIN_FLOAT_ENVIRONMENT_FPC 1
#elif defined(__wasm__)
// WebAssembly has one float environment: round to nearest, subnormals kept, no traps.
#define KAVRELIN_FLOAT_ENVIRONMENT_FIXED 1
#else
#define KAVRELIN_FLOAT_ENVIRONMENT_CFENV 1
#include <cfenv>
#endif

namespace kavrelin {

namespace detail {

#if defined(KAVRELIN_FLOAT_ENVIRONMENT_MXCSR)
// MXCSR, which holds every control bit of SSE arithmetic and its sticky exception flags.
using FloatState = std::uint32_t;
inline constexpr std::uint32_t kMxcsrFlags = 0x003f;      // IE DE ZE OE UE PE, kept
inline constexpr std::uint32_t kMxcsrAllMasked = 0x1f80;  // every exception masked
// Rounding control 00 (to nearest), FZ (bit 15) and DAZ (bit 6) clear: what is left of the
// caller's value is its flags.
#if defined(__GNUC__) || defined(__clang__)
// Inline assembly rather than _mm_getcsr(), for the "memory" clobber: GCC schedules float
// operations across its builtin freely, and the clobber at least keeps every one that reads or
// writes memory on its side (see pinned() below for values in registers).
[[nodiscard]] inline FloatState read_float_state() {
    FloatState s = 0;
    __asm__ __volatile__("stmxcsr %0" : "=m"(s) : : "memory");
    return s;
}
inline void write_float_state(FloatState s) {
    __asm__ __volatile__("ldmxcsr %0" : : "m"(s) : "memory");
}
#else
[[nodiscard]] inline FloatState read_float_state() { return _mm_getcsr(); }
inline void write_float_state(FloatState s) { _mm_setcsr(s); }
#endif
[[nodiscard]] inline FloatState engine_float_state(FloatState caller) {
    return (caller & kMxcsrFlags) | kMxcsrAllMasked;
}
#if defined(__i386__) && (defined(__GNUC__) || defined(__clang__))
// 32-bit x86 computes in SSE but returns a float in the x87 register st(0), and storing a
// subnormal from there raises underflow: with x87 traps enabled by the caller that would be a
// signal. Loads and stores of floats are exact, so the x87 unit needs its exceptions masked and
// nothing else. The caller's x87 state is kept whole (FNSTENV) only in the rare case that it
// unmasks one, and loaded back exactly (FLDENV).
inline constexpr std::uint16_t kX87AllMasked = 0x003f;
struct X87Environment {
    std::uint32_t words[7];  // the 28-byte protected-mode layout
};
[[nodiscard]] inline std::uint16_t read_x87_control() {
    std::uint16_t cw = 0;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    return cw;
}
#define KAVRELIN_FLOAT_ENVIRONMENT_X87 1
#endif
#elif defined(KAVRELIN_FLOAT_ENVIRONMENT_FPCR)
// FPCR holds the controls, FPSR the sticky flags; both come back, only FPCR is set.
struct FloatState {
    std::uint64_t fpcr;
    std::uint64_t fpsr;
};
[[nodiscard]] inline bool operator==(const FloatState& a, const FloatState& b) {
    return a.fpcr == b.fpcr && a.fpsr == b.fpsr;
}
// RMode (bits 23:22), FZ (24), the trap enables IOE DZE OFE UFE IXE (12:8) and IDE (15), and
// FEAT_AFP's FIZ (0, flush inputs to zero), AH (1, alternate handling) and NEP (2). Clear, they
// give round to nearest, subnormals kept and no trap. DN (default NaN) may stay: the engine
// replaces every NaN of a result by its one canonical NaN anyway.
inline constexpr std::uint64_t kFpcrEngineClears =
    (3ull << 22) | (1ull << 24) | (0x1full << 8) | (1ull << 15) | 0x7ull;
[[nodiscard]] inline FloatState read_float_state() {
    FloatState s{};
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(s.fpcr) : : "memory");
    __asm__ __volatile__("mrs %0, fpsr" : "=r"(s.fpsr) : : "memory");
    return s;
}
inline void write_float_state(const FloatState& s) {
    __asm__ __volatile__("msr fpcr, %0" : : "r"(s.fpcr) : "memory");
    __asm__ __volatile__("msr fpsr, %0" : : "r"(s.fpsr) : "memory");
}
[[nodiscard]] inline FloatState engine_float_state(const FloatState& caller) {
    return {caller.fpcr & ~kFpcrEngineClears, caller.fpsr};
}
#elif defined(KAVRELIN_FLOAT_ENVIRONMENT_FCSR)
// fcsr: the rounding mode frm (bits 7:5) and the sticky flags (4:0). RISC-V has no flush-to-zero
// and never traps on a float exception, so only frm is set, to 0 (round to nearest, ties to even).
using FloatState = std::uint32_t;
inline constexpr std::uint32_t kFcsrFlags = 0x1f;
[[nodiscard]] inline FloatState read_float_state() {
    unsigned long v = 0;
    __asm__ __volatile__("csrr %0, fcsr" : "=r"(v) : : "memory");
    return static_cast<FloatState>(v);
}
inline void write_float_state(FloatState s) {
    const unsigned long v = s;
    __asm__ __volatile__("csrw fcsr, %0" : : "r"(v) : "memory");
}
[[nodiscard]] inline FloatState engine_float_state(FloatState caller) {
    return caller & kFcsrFlags;
}
#elif defined(KAVRELIN_FLOAT_ENVIRONMENT_FPC)
// The floating-point control register of z/Architecture: the trap masks in its top five bits (a
// set bit enables the trap), then the flags and the data exception code, and the binary rounding
// mode in its low three bits (0 is round to nearest). Binary floats are never flushed to zero.
using FloatState = std::uint32_t;
inline constexpr std::uint32_t kFpcEngineClears = 0xf8000000u | 0x7u;
[[nodiscard]] inline FloatState read_float_state() {
    FloatState v = 0;
    __asm__ __volatile__("efpc %0" : "=d"(v) : : "memory");
    return v;
}
inline void write_float_state(FloatState s) {
    __asm__ __volatile__("sfpc %0" : : "d"(s) : "memory");
}
[[nodiscard]] inline FloatState engine_float_state(FloatState caller) {
    return caller & ~kFpcEngineClears;
}
#endif

}  // namespace detail

// The compiler knows nothing of the control register: it may move an operation on values held in
// registers across the guard's writes, for example a conversion to the point where its result is
// used, after the guard has given the caller's environment back. Passing a value through pinned()
// fixes where it is read, and so where operations on it happen. The engine's entry points need
// none: their work reads and writes memory, which the guard's writes are ordered against.
template <typename T>
[[nodiscard]] inline T pinned(T value) {
#if defined(__GNUC__) || defined(__clang__)
    __asm__ __volatile__("" : "+m"(value) : : "memory");
    return value;
#else
    volatile T held = value;
    return held;
#endif
}

// Holds the engine's float environment from its construction to its destruction; see above.
class FloatEnvironmentGuard {
public:
#if defined(KAVRELIN_FLOAT_ENVIRONMENT_FIXED)
    // Not defaulted: a guard of a trivial type would be an unused variable to the compiler.
    FloatEnvironmentGuard() {}
#elif defined(KAVRELIN_FLOAT_ENVIRONMENT_CFENV)
    // A CPU without a register of its own here: the standard calls, which cover the rounding and
    // the traps (feholdexcept masks them and clears the flags) but know nothing of flush-to-zero.
    FloatEnvironmentGuard() {
        std::fegetenv(&caller_);
        std::fenv_t held;
        std::feholdexcept(&held);
        std::fesetround(FE_TONEAREST);
    }
    ~FloatEnvironmentGuard() { std::fesetenv(&caller_); }
#else
    FloatEnvironmentGuard() : caller_(detail::read_float_state()) {
        const detail::FloatState wanted = detail::engine_float_state(caller_);
        if (!(wanted == caller_)) detail::write_float_state(wanted);
#if defined(KAVRELIN_FLOAT_ENVIRONMENT_X87)
        const std::uint16_t x87_control = detail::read_x87_control();
        x87_saved_ = (x87_control & detail::kX87AllMasked) != detail::kX87AllMasked;
        if (x87_saved_) {
            __asm__ __volatile__("fnstenv %0" : "=m"(x87_caller_) : : "memory");
            // FNSTENV masks them itself on a CPU; an emulator need not, so they are set outright.
            const auto masked = static_cast<std::uint16_t>(x87_control | detail::kX87AllMasked);
            __asm__ __volatile__("fldcw %0" : : "m"(masked) : "memory");
        }
#endif
    }
    // The engine's arithmetic raised flags, so the register is compared as a whole: it is written
    // only when it differs from the caller's, flags included.
    ~FloatEnvironmentGuard() {
        if (!(detail::read_float_state() == caller_)) detail::write_float_state(caller_);
#if defined(KAVRELIN_FLOAT_ENVIRONMENT_X87)
        if (x87_saved_) __asm__ __volatile__("fldenv %0" : : "m"(x87_caller_) : "memory");
#endif
    }
#endif
    FloatEnvironmentGuard(const FloatEnvironmentGuard&) = delete;
    FloatEnvironmentGuard& operator=(const FloatEnvironmentGuard&) = delete;

private:
#if defined(KAVRELIN_FLOAT_ENVIRONMENT_CFENV)
    std::fenv_t caller_;
#elif !defined(KAVRELIN_FLOAT_ENVIRONMENT_FIXED)
    detail::FloatState caller_;
#endif
#if defined(KAVRELIN_FLOAT_ENVIRONMENT_X87)
    bool x87_saved_ = false;
    detail::X87Environment x87_caller_{};
#endif
};

}  // namespace kavrelin
