// zstd compression and decompression with one context of each kind per thread.
#include "entropy.h"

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

std::vector<uint8_t> compress_zstd(const std::vector<uint8_t>& input, SearchPreset preset) {
    const int level = zstd_level(preset);
    ZSTD_CCtx* const context = compression_context();
    if (context == nullptr) throw std::bad_alloc();
    const size_t bound = ZSTD_compressBound(input.size());
    std::vector<uint8_t> output(bound);
    const size_t r =
        ZSTD_compressCCtx(context, output.data(), bound, input.data(), input.size(), level);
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
