// Parse and write time of a KEL2 container with 65,536 tile entries (4096 x 4096 pixels in
// 16-pixel tiles, 8-byte payloads). Build with -DKELP_BUILD_BENCH=ON; prints milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "v2_core.h"

namespace {

// Builds one large container in memory, serialises it once to get the parser's input, then times
// parsing those bytes and writing the same container again. Both timed bodies add the size of what
// they produced to a counter. The exit code is 0 only when both counters match the expected
// totals, so a run also checks that every repetition gave a result of the right size.
constexpr uint32_t kSide = 4096;
constexpr uint16_t kTileSize = 16;
constexpr int kRuns = 15;

kelp::v2::ContainerInfo many_tiles() {
    kelp::v2::ContainerInfo info;
    info.bit_depth = 8;
    info.channels = 3;
    info.width = kSide;
    info.height = kSide;
    info.tile_size = kTileSize;
    info.metadata = "bench";
    for (uint32_t y = 0; y < kSide; y += kTileSize) {
        for (uint32_t x = 0; x < kSide; x += kTileSize) {
            kelp::v2::TileRecord tile;
            tile.x = static_cast<uint16_t>(x);
            tile.y = static_cast<uint16_t>(y);
            tile.width = kTileSize;
            tile.height = kTileSize;
            tile.layers = 1;
            tile.raw_size = 8;
            // The low byte of x ^ y fills all eight bytes: x = 16, y = 32 gives eight bytes of 48.
            tile.payload.assign(8, static_cast<uint8_t>(x ^ y));
            info.tiles.push_back(tile);
        }
    }
    return info;
}

// Median and best of kRuns timed calls, in milliseconds.
template <class Body>
void report(const char* name, Body&& body) {
    std::vector<double> times;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        body();
        const auto stop = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    std::sort(times.begin(), times.end());
    // With 15 sorted times, index 7 is the middle one; an even kRuns would have no single middle.
    std::printf("%-32s median %7.3f ms   best %7.3f ms\n", name, times[kRuns / 2], times[0]);
}

}  // namespace

int main() {
    const kelp::v2::ContainerInfo info = many_tiles();
    const std::vector<uint8_t> bytes = kelp::v2::write_container(info);
    std::printf("%zu entries, %zu bytes\n", info.tiles.size(), bytes.size());
    size_t parsed_tiles = 0;
    report("parse_container", [&] {
        parsed_tiles += kelp::v2::parse_container(bytes.data(), bytes.size()).tiles.size();
    });
    size_t written = 0;
    report("write_container", [&] { written += kelp::v2::write_container(info).size(); });
    // Every body runs exactly kRuns times, so 65,536 tiles must add up to 983,040.
    return parsed_tiles == info.tiles.size() * kRuns && written == bytes.size() * kRuns ? 0 : 1;
}
