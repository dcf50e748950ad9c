// Encodes and decodes every case of a corpus and prints one line per case:
//   label <TAB> SHA-256 of the container <TAB> SHA-256 of the decoded samples
// Built for each processor family the codec supports; identical output on all of them is the
// cross-platform check (scripts/cross.sh). The corpus is a folder of raw sample files plus a
// manifest written by tests/golden/make_corpus.py, one case per line:
//   label file width height channels bit_depth quality lossless preset tile_size
// Lossless cases must decode to the input samples; the program fails if one does not.
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "v2_core.h"

namespace {

// SHA-256 (FIPS 180-4), big-endian word order independent of the host's.
class Sha256 {
public:
    // Padding adds one 0x80 byte, zeros up to 56 modulo 64 and an eight-byte length, so the total
    // is a multiple of 64. A 3-byte input becomes one block. A 56-byte input has no room left for
    // the length, so it is padded to 120 and becomes two blocks of 128 bytes.
    static std::string hex(const std::vector<uint8_t>& data) {
        std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        std::vector<uint8_t> m(data);
        // The length is that of the message in bits, so it comes from data and not from the
        // growing copy.
        const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
        m.push_back(0x80);
        while (m.size() % 64 != 56) m.push_back(0);
        // Shifting the number out, highest byte first, gives the same bytes whatever the host's
        // byte order.
        for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        // The state in h carries over from block to block, so the blocks must be taken in order.
        for (size_t block = 0; block < m.size(); block += 64) compress(h, m.data() + block);
        std::string out;
        char text[9];
        for (uint32_t word : h) {
            // The zero-padded width keeps leading zeros, so eight words always give 64 digits. The
            // ninth byte of text holds the terminator.
            std::snprintf(text, sizeof text, "%08x", word);
            out += text;
        }
        return out;
    }

private:
    // Valid for n from 1 to 31 only, since n = 0 would shift left by the full 32 bits. The callers
    // pass constants from 2 to 25.
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    // Mixes exactly 64 bytes at p into h, so the caller must supply whole blocks. All sums are
    // meant to wrap modulo 2^32, which unsigned arithmetic guarantees.
    static void compress(std::array<uint32_t, 8>& h, const uint8_t* p) {
        static constexpr uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
            0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
            0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
            0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
            0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
            0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
            0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
            0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
            0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            // Each byte is widened to uint32_t before the shift. Left as uint8_t it would promote
            // to signed int, and a byte of 0x80 or more shifted by 24 would reach the sign bit.
            w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) |
                   (uint32_t{p[4 * i + 2]} << 8) | uint32_t{p[4 * i + 3]};
        }
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                                k[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The variables move down one place, last to first, so each is read before it is
            // overwritten. In particular e must take the old d before d becomes c.
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        const uint32_t v[8] = {a, b, c, d, e, f, g, hh};
        // The round result is added to the incoming state, not stored over it.
        for (int i = 0; i < 8; ++i) h[i] += v[i];
    }
};

// Binary mode matters on platforms that translate line ends, because the samples must arrive byte
// for byte.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The match is exact, including case. An unknown name throws instead of falling back to a default,
// which would print hashes for a setting the manifest did not ask for.
kelp::v2::SearchPreset preset_named(const std::string& name) {
    if (name == "Fast") return kelp::v2::SearchPreset::Fast;
    if (name == "Balanced") return kelp::v2::SearchPreset::Balanced;
    if (name == "Extreme") return kelp::v2::SearchPreset::Extreme;
    throw std::runtime_error("unknown preset " + name);
}

}  // namespace

// Returns 0 when every case passed, 1 when at least one failed to encode, decode or round trip,
// and 2 for bad usage or a malformed corpus, which stops the run at once.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kelp_golden_corpus CORPUS_FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    std::ifstream manifest(folder + "/manifest.txt");
    if (!manifest) {
        std::cerr << "no manifest.txt in " << folder << "\n";
        return 2;
    }
    // Keeps each sample file by name, so cases that share an input read it from disk once.
    std::map<std::string, std::vector<uint8_t>> samples;
    std::string line;
    int failures = 0;
    while (std::getline(manifest, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string label, file, preset;
        unsigned width = 0, height = 0, channels = 0, bits = 0, quality = 0, lossless = 0, tile = 0;
        if (!(fields >> label >> file >> width >> height >> channels >> bits >> quality >> lossless >>
              preset >> tile)) {
            std::cerr << "bad manifest line: " << line << "\n";
            return 2;
        }
        auto found = samples.find(file);
        if (found == samples.end()) found = samples.emplace(file, read_file(folder + "/" + file)).first;
        const std::vector<uint8_t>& input = found->second;
        const size_t bytes_per_sample = bits == 8 ? 1 : 2;
        // Starting with size_t keeps the product out of 32-bit arithmetic. At 10 bits, 100 x 50
        // pixels with 3 channels must be 100 * 50 * 3 * 2 = 30000 bytes. The view below relies on
        // this match.
        if (input.size() != size_t{width} * height * channels * bytes_per_sample) {
            std::cerr << label << ": " << file << " has the wrong size\n";
            return 2;
        }

        kelp::v2::ImageView view;
        view.data = input.data();
        view.width = width;
        view.height = height;
        view.channels = static_cast<uint8_t>(channels);
        view.bytes_per_sample = static_cast<uint8_t>(bytes_per_sample);
        view.row_stride = size_t{width} * channels * bytes_per_sample;
        kelp::v2::EncodeOptions options;
        options.bit_depth = static_cast<uint8_t>(bits);
        options.quality = static_cast<uint8_t>(quality);
        options.lossless = lossless != 0;
        options.preset = preset_named(preset);
        options.tile_size = static_cast<uint16_t>(tile);
        options.execution = kelp::v2::ExecutionPolicy::Synchronous;
        std::vector<uint8_t> container;
        const kelp::v2::Status encoded = kelp::v2::encode_image(view, options, container, nullptr);
        if (!encoded) {
            std::cerr << label << ": encode failed: " << encoded.message << "\n";
            ++failures;
            continue;
        }
        kelp::v2::DecodeOptions decode_options;
        decode_options.execution = kelp::v2::ExecutionPolicy::Synchronous;
        kelp::v2::DecodeResult decoded;
        const kelp::v2::Status status =
            kelp::v2::decode_image(container.data(), container.size(), decode_options, decoded);
        if (!status) {
            std::cerr << label << ": decode failed: " << status.message << "\n";
            ++failures;
            continue;
        }
        // There is no continue here, so the hash line is still printed for a case that failed the
        // round trip. Lossy cases are judged only by their hashes.
        if (options.lossless && decoded.pixels != input) {
            std::cerr << label << ": lossless round trip changed the samples\n";
            ++failures;
        }
        // Only these lines go to standard output, while diagnostics go to standard error, so the
        // output can be compared directly between platforms.
        std::cout << label << '\t' << Sha256::hex(container) << '\t' << Sha256::hex(decoded.pixels)
                  << '\n';
    }
    return failures == 0 ? 0 : 1;
}
