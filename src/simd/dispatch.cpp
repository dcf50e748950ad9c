// The one dispatch of the kernel layer: detects the processor's instruction sets once, and
// fills the table the codec calls through with the portable kernels overridden by every set
// the build contains and the processor offers. The only place that names instruction sets
// next to the processor features they need.
#include <cstdlib>
#include <cstring>

#include "kernels.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace kelp::v2::simd {
namespace {

struct Features {
    bool avx2 = false;
    bool pclmul = false;
    bool vpclmul = false;
    bool neon = false;
    bool arm_crc = false;
};

#if defined(__x86_64__) && defined(KELP_HAVE_AVX2)
// GCC's query checks both the CPUID bit and that the OS saved the AVX state (XGETBV).
bool detect_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
#endif

#if defined(__x86_64__) && (defined(KELP_HAVE_PCLMUL) || defined(KELP_HAVE_VPCLMUL))
// Carry-less multiplication plus the SSE4.1 extracts the folding kernel uses.
bool detect_pclmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("sse4.1") != 0;
}
#endif

#if defined(__x86_64__) && defined(KELP_HAVE_VPCLMUL)
// Carry-less multiplication of 256-bit registers: the VPCLMULQDQ bit (CPUID leaf 7, ECX bit
// 10) and AVX2, the 128-bit forms the kernel ends with, and an OS that saves the ymm
// registers on a context switch (OSXSAVE set, XCR0 holding both the xmm and the ymm state).
bool detect_vpclmul() {
    if (!detect_pclmul()) return false;
    constexpr unsigned kOsxsave = 1U << 27;     // leaf 1, ECX
    constexpr unsigned kAvx = 1U << 28;         // leaf 1, ECX
    constexpr unsigned kAvx2 = 1U << 5;         // leaf 7, EBX
    constexpr unsigned kVpclmulqdq = 1U << 10;  // leaf 7, ECX
    constexpr unsigned kXmmYmmState = 0x6;      // XCR0 bits 1 (SSE) and 2 (AVX)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    if ((ecx & kOsxsave) == 0 || (ecx & kAvx) == 0) return false;
    unsigned xcr0 = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    if ((xcr0 & kXmmYmmState) != kXmmYmmState) return false;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & kAvx2) != 0 && (ecx & kVpclmulqdq) != 0;
}
#endif

#if defined(__aarch64__) && defined(KELP_HAVE_ARM_CRC)
// NEON (Advanced SIMD) belongs to every AArch64 processor; the CRC-32 instructions are an
// ARMv8.0 option that the kernel reports in the hardware capabilities.
bool detect_arm_crc() {
#if defined(__linux__) && defined(HWCAP_CRC32)
    return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
#else
    return false;
#endif
}
#endif

// What the processor offers of the sets this build contains.
Features detect_features() {
    Features f;
#if defined(__x86_64__)
#if defined(KELP_HAVE_AVX2)
    f.avx2 = detect_avx2();
#endif
#if defined(KELP_HAVE_PCLMUL)
    f.pclmul = detect_pclmul();
#endif
#if defined(KELP_HAVE_VPCLMUL)
    f.vpclmul = detect_vpclmul();
#endif
#endif
#if defined(__aarch64__)
#if defined(KELP_HAVE_NEON)
    f.neon = true;
#endif
#if defined(KELP_HAVE_ARM_CRC)
    f.arm_crc = detect_arm_crc();
#endif
#endif
    return f;
}

const Features& features() {
    static const Features cached = detect_features();
    return cached;
}

Kernels make_portable() {
    Kernels k{};
    install_crc32(k);
    install_predictive(k);
    install_lifting(k);
    install_packing(k);
    return k;
}

// One instruction set's overrides on top of the portable table.
struct Override {
    const char* name;
    bool usable;
    void (*install[3])(Kernels&);
};

std::vector<Override> overrides() {
    const Features& f = features();
    // Later entries win where two override the same kernel: the wider CRC folding last.
    return {
        {"avx2", f.avx2, {install_predictive_avx2, install_lifting_avx2, install_packing_avx2}},
        {"pclmul", f.pclmul, {install_crc32_pclmul, nullptr, nullptr}},
        {"vpclmul", f.vpclmul, {install_crc32_vpclmul, nullptr, nullptr}},
        {"neon", f.neon, {install_predictive_neon, install_lifting_neon, install_packing_neon}},
        {"armv8-crc", f.arm_crc, {install_crc32_arm, nullptr, nullptr}},
    };
}

void apply(const Override& o, Kernels& k) {
    for (const auto install : o.install) {
        if (install != nullptr) install(k);
    }
}

// KELP_PORTABLE set to anything but "" or "0": the portable kernels only.
bool portable_requested() {
    const char* value = std::getenv("KELP_PORTABLE");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

struct Dispatch {
    Kernels table;
    bool forced;
};

Dispatch make_dispatch() {
    Dispatch d{make_portable(), false};
    const bool portable = portable_requested();
    for (const Override& o : overrides()) {
        if (!o.usable) continue;
        if (portable) {
            d.forced = true;
        } else {
            apply(o, d.table);
        }
    }
    return d;
}

const Dispatch& dispatch() {
    static const Dispatch chosen = make_dispatch();
    return chosen;
}

// The choice is made when the program (or the extension module) loads, so that the
// environment is read once at start-up, before any thread could change it.
[[maybe_unused]] const Dispatch& kChosenAtStartUp = dispatch();

}  // namespace

const Kernels& kernels() { return dispatch().table; }

const Kernels& portable_kernels() {
    static const Kernels portable = make_portable();
    return portable;
}

bool portable_forced() { return dispatch().forced; }

std::vector<KernelVariant> kernel_variants() {
    std::vector<KernelVariant> variants{{"scalar", portable_kernels()}};
    for (const Override& o : overrides()) {
        if (!o.usable) continue;
        KernelVariant v{o.name, portable_kernels()};
        apply(o, v.table);
        variants.push_back(v);
    }
    return variants;
}

bool has_avx2() { return features().avx2; }
bool has_hardware_crc32() { return features().arm_crc; }

}  // namespace kelp::v2::simd
