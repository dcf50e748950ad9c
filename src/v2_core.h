// Public records and operations of the KELP v2 codec (namespace kelp::v2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelp::v2 {

enum class TileMode : uint8_t { Raw = 0, Predictive = 1, Palette = 2, Wavelet = 3 };
enum class CodecMode : uint8_t { Auto = 0, Raw = 1, Predictive = 2, Palette = 3, Wavelet = 4 };
enum class SearchPreset : uint8_t { Fast = 0, Balanced = 1, Extreme = 2 };
enum class ExecutionPolicy : uint8_t { Synchronous = 0, Threaded = 1 };
enum class ErrorCode : uint8_t {
    Ok = 0,
    InvalidArgument = 1,
    CorruptData = 2,
    ResourceLimit = 3,
    Internal = 4,
    Cancelled = 5,
};

// Non-owning view of interleaved samples; 2-byte samples are little-endian.
struct ImageView {
    const uint8_t* data = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t channels = 0;
    uint8_t bytes_per_sample = 0;
    size_t row_stride = 0;
};

struct Status {
    ErrorCode code = ErrorCode::Ok;
    std::string message;

    explicit operator bool() const noexcept { return code == ErrorCode::Ok; }
};

// Callbacks may run on worker threads, several at once.
struct OperationControl {
    void* context = nullptr;
    bool (*is_cancelled)(void* context) = nullptr;
    void (*on_progress)(void* context, const char* stage, uint64_t completed,
                        uint64_t total) = nullptr;
};

struct EncodeOptions {
    uint8_t bit_depth = 8;
    uint8_t quality = 8;
    bool lossless = true;
    SearchPreset preset = SearchPreset::Balanced;
    CodecMode codec = CodecMode::Auto;
    uint16_t tile_size = 256;
    unsigned int threads = 0;
    ExecutionPolicy execution = ExecutionPolicy::Threaded;
    std::string metadata;
    const OperationControl* control = nullptr;
    // Lossy targets; at most one of them, each only with `lossless` false, and `quality` is
    // then not used. max_error > 0: every decoded sample within +-max_error of the original
    // (at most 65535). target_psnr > 0: PSNR in dB of the decoded image against the original
    // (at most 160). target_size > 0: container bytes, at most this many.
    uint32_t max_error = 0;
    double target_psnr = 0.0;
    uint64_t target_size = 0;
};

struct DecodeOptions {
    bool use_roi = false;
    uint32_t roi_x = 0;
    uint32_t roi_y = 0;
    uint32_t roi_width = 0;
    uint32_t roi_height = 0;
    uint8_t target_layer = 2;
    unsigned int threads = 0;
    ExecutionPolicy execution = ExecutionPolicy::Threaded;
    uint64_t max_output_bytes = 1073741824ULL;
    const OperationControl* control = nullptr;
    // Refuse (CorruptData) a 10-bit container whose decoded samples exceed 1023 in a tile the
    // encoder stores exactly (all but the wavelet tiles of a lossy container, which may
    // overshoot). Off by default: decode_image has always returned such samples as stored.
    bool check_sample_range = false;
};

struct CodecStats {
    uint32_t raw_tiles = 0;
    uint32_t predictive_tiles = 0;
    uint32_t palette_tiles = 0;
    uint32_t wavelet_tiles = 0;
    unsigned int effective_threads = 1;
};

struct DecodeResult {
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t channels = 0;
    uint8_t bit_depth = 0;
    std::string metadata;
    CodecStats stats;
};

struct CompareResult {
    std::vector<uint8_t> difference;
    double mse = 0.0;
    uint32_t maximum_error = 0;
    double psnr = 0.0;
};

struct RuntimeInfo {
    std::string architecture;
    std::string simd;
    unsigned int hardware_threads = 1;
    // True when the environment variable KELP_PORTABLE selected the portable kernels
    // although this processor has vector kernels the build contains.
    bool portable_forced = false;
};

// One tile index entry of a KEL2 container.
struct TileRecord {
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t mode = 0;
    uint8_t entropy = 0;
    uint8_t layers = 0;
    uint64_t offset = 0;
    uint32_t size = 0;
    uint32_t raw_size = 0;
    uint32_t checksum = 0;
    std::vector<uint8_t> payload;
};

struct ContainerInfo {
    uint8_t flags = 0;
    uint8_t bit_depth = 0;
    uint8_t channels = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t tile_size = 0;
    std::string metadata;
    std::vector<TileRecord> tiles;
};

// Whole-image operations: never throw, report through Status. decode_image is parse_container,
// plan_decode and decode_into over a zero-filled DecodeResult::pixels.
Status encode_image(const ImageView& image, const EncodeOptions& options,
                    std::vector<uint8_t>& encoded, CodecStats* stats);
Status decode_image(const uint8_t* data, size_t size, const DecodeOptions& options,
                    DecodeResult& decoded);
Status compare_images(const ImageView& first, const ImageView& second, uint8_t bit_depth,
                      CompareResult& compared);
Status rewrite_metadata(const uint8_t* data, size_t size, const std::string& metadata,
                        std::vector<uint8_t>& rewritten);

// ---- decoding into caller memory ------------------------------------------------------
//
// A reader that parses a container once and decodes regions of it many times:
//
//   const ContainerInfo info = parse_container(data, size);
//   DecodeRegion region;
//   if (!plan_decode(info, options, region)) ...        // the size to allocate
//   decode_into(data, size, info, options, {out, region.bytes, 0}, &stats);
//
// `info` must come from parse_container over the same `size` bytes at `data`. Every stored
// payload is read in place, and every read and write stays inside `data`[0, size) and the
// target, whatever the bytes hold: a buffer whose contents change between parsing and
// decoding (a shared mapping) gives wrong samples or an error, never an access out of bounds.

// parse_container with its failures reported as decode_image reports them (CorruptData,
// ResourceLimit). Never throws.
Status parse_for_decode(const uint8_t* data, size_t size, ContainerInfo& info);

// The rectangle a decode covers, and its packed size in bytes.
struct DecodeRegion {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t bytes = 0;
};

// Caller memory a decode writes into: `size` bytes at `data`, region row r starting at
// data + r x row_stride (0 means packed rows: width x channels x bytes per sample).
struct DecodeTarget {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t row_stride = 0;
};

// The checks decode_image makes before it allocates, in its order: cancellation, then the
// rectangle ("ROI is outside image", InvalidArgument), then max_output_bytes (ResourceLimit).
// Fills `region` on success. Never throws.
Status plan_decode(const ContainerInfo& info, const DecodeOptions& options,
                   DecodeRegion& region);

// Decodes the region plan_decode describes straight into `target`: no zero-filling, no
// intermediate image. A target too small for the region (or a stride shorter than a row)
// fails with InvalidArgument "decode target does not fit the region" before anything is
// written. Tile failures map as in decode_image; after a failure the target holds
// unspecified samples inside the region's rows and nothing outside them is touched. Tiles
// whose index entries share one stored byte range have it verified once; ranges that
// overlap without being identical are refused as "overlapping KEL2 tile payloads"
// (CorruptData). `stats` (may be null) receives the counts decode_image reports. Never
// throws.
Status decode_into(const uint8_t* data, size_t size, const ContainerInfo& info,
                   const DecodeOptions& options, const DecodeTarget& target, CodecStats* stats);

// Container.
ContainerInfo parse_container(const uint8_t* data, size_t size);
std::vector<uint8_t> write_container(const ContainerInfo& container);

// Kernels.
uint32_t crc32(const uint8_t* data, size_t size);
TileMode classify_tile(const ImageView& v);
std::vector<uint8_t> encode_predictive(const ImageView& v);
std::vector<uint8_t> decode_predictive(const uint8_t* data, size_t size, uint32_t w, uint32_t h,
                                       uint8_t ch, uint8_t bps);
std::vector<uint8_t> encode_palette(const ImageView& v);
std::vector<uint8_t> decode_palette(const uint8_t* data, size_t size, uint32_t w, uint32_t h,
                                    uint8_t ch, uint8_t bps);
std::vector<int64_t> wavelet_forward(const uint8_t* data, uint32_t w, uint32_t h, uint8_t bps,
                                     bool rev, unsigned int levels, double q);
std::vector<uint8_t> wavelet_inverse(const int64_t* coeff, size_t count, uint32_t w, uint32_t h,
                                     uint8_t bps, bool rev, unsigned int levels, double q);

RuntimeInfo runtime_info();

}  // namespace kelp::v2
