// zstd compression and decompression with one context of each kind per thread.
#include "entropy.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams and the match finder switch
#include <zstd.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace kelp::v2::detail {
namespace {

struct CctxCloser {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DctxCloser {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Created on a thread's first use (once), freed when the thread exits.
ZSTD_CCtx* compression_context() {
    thread_local const std::unique_ptr<ZSTD_CCtx, CctxCloser> context(ZSTD_createCCtx());
    return context.get();
}

ZSTD_DCtx* decompression_context() {
    thread_local const std::unique_ptr<ZSTD_DCtx, DctxCloser> context(ZSTD_createDCtx());
    return context.get();
}

// True when the frame header alone shows the stored bytes cannot expand to `expected`: the
// check runs before the output is allocated, so a tile claiming a large raw size behind a
// small frame costs nothing. A first frame stating more than `expected` can never fit; one
// stating less is conclusive only when it is the sole frame. Frames without a stated size and
// unreadable headers are left to the decompressor.
bool states_other_size(const uint8_t* input, size_t size, size_t expected) {
    const unsigned long long stated = ZSTD_getFrameContentSize(input, size);
    if (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == ZSTD_CONTENTSIZE_ERROR) return false;
    if (stated > expected) return true;
    return stated < expected && ZSTD_findFrameCompressedSize(input, size) == size;
}

}  // namespace

int zstd_level(SearchPreset preset) {
    switch (preset) {
        case SearchPreset::Fast: return 3;
        case SearchPreset::Extreme: return 19;
        default: return 9;
    }
}

int targeted_zstd_level(SearchPreset preset) {
    switch (preset) {
        case SearchPreset::Fast: return zstd_level(preset);
        case SearchPreset::Extreme: return 19;
        default: return 17;
    }
}

namespace {

#if ZSTD_VERSION_NUMBER >= 10502
// Left to itself, zstd picks the match finder of its middle levels by whether it was built
// with 128-bit vectors (x86 SSE2, ARM NEON): the row-based one above a window of 2^14 bytes
// with them, above 2^17 without. The two find other matches, so a processor without those
// vectors (s390x, POWER, plain builds) would write other frames from the same tile. The
// choice is made here as zstd makes it with vectors, so every platform writes the same bytes.
void choose_match_finder(ZSTD_CCtx* context, int level, size_t size) {
    const ZSTD_compressionParameters p = ZSTD_getCParams(level, size, 0);
    const bool row = p.strategy >= ZSTD_greedy && p.strategy <= ZSTD_lazy2 && p.windowLog > 14;
    const size_t r = ZSTD_CCtx_setParameter(context, ZSTD_c_useRowMatchFinder,
                                            row ? ZSTD_ps_enable : ZSTD_ps_disable);
    if (ZSTD_isError(r)) throw std::runtime_error(ZSTD_getErrorName(r));
}
#else
// Releases before the row-based match finder have one match finder per level.
void choose_match_finder(ZSTD_CCtx*, int, size_t) {}
#endif

}  // namespace

std::vector<uint8_t> compress_zstd(const std::vector<uint8_t>& input, SearchPreset preset) {
    return compress_zstd_at(input, zstd_level(preset));
}

std::vector<uint8_t> compress_zstd_at(const std::vector<uint8_t>& input, int level) {
    ZSTD_CCtx* const context = compression_context();
    if (context == nullptr) throw std::bad_alloc();
    ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
    const size_t set = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(set)) throw std::runtime_error(ZSTD_getErrorName(set));
    choose_match_finder(context, level, input.size());
    const size_t bound = ZSTD_compressBound(input.size());
    std::vector<uint8_t> output(bound);
    const size_t r = ZSTD_compress2(context, output.data(), bound, input.data(), input.size());
    if (ZSTD_isError(r)) throw std::runtime_error(ZSTD_getErrorName(r));
    output.resize(r);
    return output;
}

bool zstd_states_other_size(const uint8_t* input, size_t size, size_t expected) {
    return states_other_size(input, size, expected);
}

void decompress_zstd_into(const uint8_t* input, size_t size, uint8_t* output, size_t expected) {
    ZSTD_DCtx* const context = decompression_context();
    if (context == nullptr) throw std::bad_alloc();
    if (states_other_size(input, size, expected)) {
        throw std::runtime_error("invalid zstd tile payload");
    }
    const size_t actual = ZSTD_decompressDCtx(context, output, expected, input, size);
    if (ZSTD_isError(actual) || actual != expected) {
        throw std::runtime_error("invalid zstd tile payload");
    }
}

std::vector<uint8_t> decompress_zstd(const uint8_t* input, size_t size, size_t expected) {
    if (decompression_context() == nullptr) throw std::bad_alloc();
    // Refused before the output is sized for it.
    if (states_other_size(input, size, expected)) {
        throw std::runtime_error("invalid zstd tile payload");
    }
    std::vector<uint8_t> output(expected);
    decompress_zstd_into(input, size, output.data(), expected);
    return output;
}

}  // namespace kelp::v2::detail
