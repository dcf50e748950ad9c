// Seed corpus for the fuzz targets from real encodes of small varied images: every tile
// mode, bit depth 8, 10 and 16, 1 to 16 channels, lossless and lossy.
// Usage: kelp_make_corpus OUTPUT_DIR   (writes OUTPUT_DIR/<target>/seed-<hash>)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../src/codecs/wavelet_tile.h"
#include "../src/core/internal.h"
#include "../src/pipeline/entropy.h"
#include "fuzz_input.h"

using namespace kelp::v2;
using namespace kelp::v2::fuzz;

namespace {

// Synthetic images are run through the real encoders, and each result is stored behind the prefix
// that its fuzz target reads first. main walks three groups: single tiles through add_tile_seeds,
// whole containers through add_container_seeds, and raw sample bytes for the kernels. All of them
// go through one CorpusWriter, which names and counts the seeds. An Image keeps its samples
// together with a view that points into them, so the view is valid only while that buffer lives
// and is not reallocated.
struct Image {
    std::vector<uint8_t> samples;
    ImageView view;
};

// A gradient with a little noise and a flat block of few colours, in the image's sample width.
Image make_image(uint32_t width, uint32_t height, uint8_t channels, uint8_t bit_depth,
                 uint32_t seed) {
    const uint8_t bps = detail::sample_bytes(bit_depth);
    // The largest sample value: 255 at 8 bits, 1023 at 10 and 65535 at 16.
    const uint32_t top = (1U << bit_depth) - 1;
    Image image;
    image.samples.reserve(static_cast<size_t>(width) * height * channels * bps);
    // Unsigned arithmetic wraps, so the noise depends only on the seed and the number of samples
    // before it, and repeated runs give the same images.
    uint32_t state = seed * 2654435761U + 1;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint8_t c = 0; c < channels; ++c) {
                state = state * 1664525U + 1013904223U;
                // The top-left block has one constant per channel: 0, 37, 74 and so on. Elsewhere
                // the gradient is scaled to the bit depth and gets noise of 0 to 7: at 10 bits, x
                // = 2, y = 1, c = 1 gives (6 + 2 + 50) * 4 = 232 plus noise.
                uint32_t value = (x < width / 3 && y < height / 2)
                                     ? (c * 37U) % (top + 1)
                                     : ((x * 3 + y * 2 + c * 50) * (top / 255) + (state >> 29));
                // High channels overshoot the range: at 8 bits channel 15 starts at 750 and is
                // held at 255.
                value = std::min(value, top);
                detail::append_sample(image.samples, value, bps);
            }
        }
    }
    // The view is set after the last append, when the sample buffer can no longer move. Returning
    // the image keeps the pointer valid, because moving a vector hands over its buffer.
    image.view = {image.samples.data(), width, height, channels, bps,
                  static_cast<size_t>(width) * channels * bps};
    return image;
}

// Writes each input to a file in a subdirectory named after its target, creating directories as
// needed.
class CorpusWriter {
public:
    explicit CorpusWriter(std::filesystem::path root) : root_(std::move(root)) {}

    void add(const std::string& target, const std::vector<uint8_t>& input) {
        // FNV-1a names: the same input always lands in the same file.
        uint64_t hash = 14695981039346656037ULL;
        for (const uint8_t byte : input) hash = (hash ^ byte) * 1099511628211ULL;
        char name[32];
        std::snprintf(name, sizeof name, "seed-%016llx", static_cast<unsigned long long>(hash));
        const std::filesystem::path dir = root_ / target;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()),
                   static_cast<std::streamsize>(input.size()));
        // Counts calls, so an input added twice counts twice although it ends up in one file.
        ++written_;
    }
    size_t written() const { return written_; }

private:
    std::filesystem::path root_;
    size_t written_ = 0;
};

// The prefix is taken by value, so the caller's vector stays unchanged and can go in front of
// several bodies.
std::vector<uint8_t> with_prefix(std::vector<uint8_t> prefix, const std::vector<uint8_t>& body) {
    prefix.insert(prefix.end(), body.begin(), body.end());
    return prefix;
}

// The tile targets read a shape before the payload, so one shape prefix serves them all. The
// encoders get the same view, which keeps shape and payload consistent.
void add_tile_seeds(CorpusWriter& out, const ImageView& tile) {
    const TileShape shape{tile.width, tile.height, tile.channels, tile.bytes_per_sample};
    std::vector<uint8_t> prefix;
    put_tile_shape(prefix, shape);
    const std::vector<uint8_t> predictive = encode_predictive(tile);
    out.add("predictive", with_prefix(prefix, predictive));
    const std::vector<uint8_t> palette = encode_palette(tile);
    // An empty result means the tile did not fit a palette, so it yields no palette seed.
    if (!palette.empty()) out.add("palette", with_prefix(prefix, palette));
    const std::vector<uint8_t> lossless = detail::encode_wavelet_tile(tile, 8, true, nullptr, 1.0f);
    out.add("wavelet_tile", with_prefix(prefix, lossless));
    const std::vector<uint8_t> lossy = detail::encode_wavelet_tile(tile, 5, false, nullptr, 1.0f);
    out.add("wavelet_tile", with_prefix(prefix, lossy));

    std::vector<uint8_t> expected;
    // The zstd target reads the expected length first. Here it is the size of the predictive
    // payload before compression, so the seed gets past the length check.
    put_expected(expected, static_cast<uint32_t>(predictive.size()));
    out.add("zstd", with_prefix(expected, detail::compress_zstd(predictive, SearchPreset::Fast)));
}

// The table in main fills these fields by position, so their order matters: {24, 18, 2, 10, 16,
// ...} is a 24 by 18 image with 2 channels, 10 bits and tile size 16.
struct EncodeCase {
    uint32_t width, height;
    uint8_t channels, bit_depth;
    uint16_t tile_size;
    CodecMode codec;
    bool lossless;
};

// One case feeds four targets: the bare container, two decode requests, a metadata rewrite and the
// parameters of a round trip.
void add_container_seeds(CorpusWriter& out, const EncodeCase& c, uint32_t seed) {
    const Image image = make_image(c.width, c.height, c.channels, c.bit_depth, seed);
    EncodeOptions options;
    options.bit_depth = c.bit_depth;
    options.lossless = c.lossless;
    options.quality = 6;
    options.preset = SearchPreset::Fast;
    options.codec = c.codec;
    options.tile_size = c.tile_size;
    options.metadata = "kelp";
    std::vector<uint8_t> container;
    // A failed encode ends the program with status 1, so a corpus with gaps is not reported as
    // complete.
    if (!encode_image(image.view, options, container, nullptr)) {
        std::fprintf(stderr, "seed encode failed\n");
        std::exit(1);
    }
    out.add("container", container);

    std::vector<uint8_t> request;
    put_decode_request(request, {kFixChecksums, {3, 2, 20, 9}});
    out.add("decode_image", with_prefix(request, container));
    request.clear();
    put_decode_request(request, {0, {0, 0, 0xFFFF, 0xFFFF}});
    out.add("decode_image", with_prefix(request, container));

    // The leading 4 is the length byte that the rewrite target reads, and it must match the four
    // characters after it.
    out.add("rewrite_metadata", with_prefix({4, 'n', 'e', 'w', '!'}, container));

    std::vector<uint8_t> params;
    // Sides are capped at kMaxRoundTripSide, so a large case becomes a smaller image here. The
    // lossy flag is the inverse of the case's lossless field.
    put_image_params(params, {std::min(c.width, kMaxRoundTripSide),
                              std::min(c.height, kMaxRoundTripSide), c.channels, c.bit_depth,
                              c.tile_size, static_cast<uint8_t>(c.codec), 0, !c.lossless, 6});
    // At most 96 bytes are stored, since the round-trip target repeats them to fill its image.
    const size_t sample_bytes = std::min<size_t>(image.samples.size(), 96);
    out.add("round_trip", with_prefix(params, std::vector<uint8_t>(image.samples.begin(),
                                                                   image.samples.begin() +
                                                                       sample_bytes)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    CorpusWriter out(argv[1]);

    // Tiles of every mode at each sample width, several channel counts and odd shapes.
    const struct { uint32_t width, height; uint8_t channels, bit_depth; } tiles[] = {
        {1, 1, 1, 8},  {5, 3, 1, 8},   {16, 16, 3, 8},  {17, 9, 4, 8},  {12, 20, 2, 10},
        {32, 8, 1, 16}, {8, 8, 16, 8}, {30, 30, 1, 8}, {64, 4, 3, 16},
    };
    // One counter runs through all groups: the nine tiles take 1 to 9, the ten cases 10 to 19 and
    // the kernel bytes 20. Inserting an entry shifts the later seeds, and with them the contents
    // and names of later files.
    uint32_t seed = 1;
    for (const auto& t : tiles) {
        const Image image = make_image(t.width, t.height, t.channels, t.bit_depth, seed++);
        add_tile_seeds(out, image.view);
    }

    // Whole containers: every codec choice, lossless and lossy, each sample width.
    const EncodeCase cases[] = {
        {40, 24, 1, 8, 16, CodecMode::Auto, true},
        {40, 24, 3, 8, 16, CodecMode::Auto, true},
        {33, 17, 4, 8, 16, CodecMode::Predictive, true},
        {20, 20, 1, 8, 16, CodecMode::Palette, true},
        {24, 18, 2, 10, 16, CodecMode::Wavelet, true},
        {24, 18, 3, 8, 16, CodecMode::Wavelet, false},
        {18, 18, 1, 16, 16, CodecMode::Raw, true},
        {20, 17, 16, 16, 16, CodecMode::Auto, true},
        {48, 20, 3, 16, 32, CodecMode::Auto, false},
        {17, 40, 2, 8, 16, CodecMode::Auto, false},
    };
    for (const EncodeCase& c : cases) add_container_seeds(out, c, seed++);

    // Processor kernels: each kernel selector at an aligned and an odd start, on photo-like
    // bytes long enough for several vector steps.
    const Image bytes = make_image(24, 12, 3, 8, seed++);
    // The image supplies 24 * 12 * 3 = 864 bytes, and the two prefix bytes are the selector and
    // the start offset. Selectors below 8 leave a quotient of 0, so 6 and 7 use a single copy of
    // the body.
    for (uint8_t kernel = 0; kernel < 8; ++kernel) {
        for (const uint8_t offset : {uint8_t{0}, uint8_t{3}}) {
            out.add("kernels", with_prefix({kernel, offset}, bytes.samples));
        }
    }
    // Short CRC-32 inputs: the folding kernels take other paths below 128 and 256 bytes.
    for (const size_t length : {100, 200}) {
        // The start offset of 5 shortens the checked data to 95 and 195 bytes, which still fall on
        // either side of 128 and below 256.
        const std::vector<uint8_t> piece(bytes.samples.begin(), bytes.samples.begin() + length);
        out.add("kernels", with_prefix({0, 5}, piece));
    }

    std::printf("%zu seeds written to %s\n", out.written(), argv[1]);
    return 0;
}
