// Float environments other than the default, set the way a process comes to have them: by
// fesetround(), by feenableexcept(), and by the flush-to-zero bits that a library built with
// -ffast-math switches on when it is loaded. Written apart from the engine's guard, so that the
// tests do not rest on the code they check.
#pragma once

#include <cfenv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string_view>

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE__))
#include <xmmintrin.h>
#define KAVRELIN_TEST_MXCSR 1
#endif

namespace kavrelin::testing {

enum class FloatMode : std::uint8_t {
    flush_to_zero,  // flush-to-zero and denormals-are-zero (x86), FZ (aarch64)
    upward,
    downward,
    toward_zero,
    traps,  // every float exception a signal
};

struct FloatModeName {
    FloatMode mode;
    const char* name;
};

// clang-format off
inline constexpr FloatModeName kFloatModes[] = {
    {FloatMode::flush_to_zero, "flush-to-zero"}, {FloatMode::upward, "upward"},
    {FloatMode::downward, "downward"},           {FloatMode::toward_zero, "toward-zero"},
    {FloatMode::traps, "traps"},
};
// clang-format on

[[nodiscard]] inline std::optional<FloatMode> float_mode_named(std::string_view name) {
    for (const FloatModeName& m : kFloatModes) {
        if (name == m.name) return m.mode;
    }
    return std::nullopt;
}

// The raw control and status registers where the tests can read them, and what the standard
// library tells of the rest: two equal snapshots are the same environment, flags included.
struct FloatSnapshot {
    int rounding = 0;
    int flags = 0;
    int traps = 0;
    std::uint64_t control = 0;
    std::uint64_t status = 0;

    friend bool operator==(const FloatSnapshot&, const FloatSnapshot&) = default;
};

#if defined(__aarch64__)
inline std::uint64_t read_fpcr() {
    std::uint64_t v = 0;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(v));
    return v;
}
inline void write_fpcr(std::uint64_t v) { __asm__ __volatile__("msr fpcr, %0" : : "r"(v)); }
inline std::uint64_t read_fpsr() {
    std::uint64_t v = 0;
    __asm__ __volatile__("mrs %0, fpsr" : "=r"(v));
    return v;
}
#endif

[[nodiscard]] inline FloatSnapshot float_snapshot() {
    FloatSnapshot s;
    s.rounding = std::fegetround();
    s.flags = std::fetestexcept(FE_ALL_EXCEPT);
#if defined(__GLIBC__)
    s.traps = fegetexcept();
#endif
#if defined(KAVRELIN_TEST_MXCSR)
    s.control = _mm_getcsr();
#elif defined(__aarch64__)
    s.control = read_fpcr();
    s.status = read_fpsr();
#endif
    return s;
}

// Flush-to-zero is on in the control register.
[[nodiscard]] inline bool flushing_to_zero() {
#if defined(KAVRELIN_TEST_MXCSR)
    return (_mm_getcsr() & 0x8040u) == 0x8040u;
#elif defined(__aarch64__)
    return (read_fpcr() & (1ull << 24)) != 0;
#else
    return false;
#endif
}

// Some float exception would be a signal in the arithmetic that the engine uses: SSE on x86 (and
// on 32-bit x86 the x87 unit too, which its floats pass through), the one unit elsewhere.
[[nodiscard]] inline bool traps_enabled() {
#if defined(KAVRELIN_TEST_MXCSR)
    const bool sse = (_mm_getcsr() & 0x1f80u) != 0x1f80u;
#if defined(__i386__) && defined(__GLIBC__)
    return sse || fegetexcept() != 0;
#else
    return sse;
#endif
#elif defined(__GLIBC__)
    return fegetexcept() != 0;
#else
    return false;
#endif
}

// Puts the process into `mode` for as long as it lives, and back into the environment it found.
// engaged() is false where this CPU or C library has no such mode.
class InFloatMode {
public:
    explicit InFloatMode(FloatMode mode) {
        std::fegetenv(&before_);
        engaged_ = enter(mode);
        if (!engaged_) std::fesetenv(&before_);
    }
    ~InFloatMode() { std::fesetenv(&before_); }
    InFloatMode(const InFloatMode&) = delete;
    InFloatMode& operator=(const InFloatMode&) = delete;

    [[nodiscard]] bool engaged() const { return engaged_; }

private:
    static bool enter(FloatMode mode) {
        switch (mode) {
            case FloatMode::flush_to_zero:
#if defined(KAVRELIN_TEST_MXCSR)
                _mm_setcsr(_mm_getcsr() | 0x8040u);  // FZ and DAZ
                return true;
#elif defined(__aarch64__)
                write_fpcr(read_fpcr() | (1ull << 24));  // FZ
                return flushing_to_zero();
#else
                return false;  // riscv64, s390x and WebAssembly never flush
#endif
            case FloatMode::upward:
                return std::fesetround(FE_UPWARD) == 0 && std::fegetround() == FE_UPWARD;
            case FloatMode::downward:
                return std::fesetround(FE_DOWNWARD) == 0 && std::fegetround() == FE_DOWNWARD;
            case FloatMode::toward_zero:
                return std::fesetround(FE_TOWARDZERO) == 0 && std::fegetround() == FE_TOWARDZERO;
            case FloatMode::traps:
#if defined(__GLIBC__)
                // Most ARM cores and RISC-V have no float traps: glibc then says -1.
                return feenableexcept(FE_ALL_EXCEPT) != -1 && fegetexcept() == FE_ALL_EXCEPT;
#else
                return false;
#endif
        }
        return false;
    }

    std::fenv_t before_{};
    bool engaged_ = false;
};

inline void PrintTo(const FloatModeName& m, std::ostream* os) { *os << m.name; }

}  // namespace kavrelin::testing
