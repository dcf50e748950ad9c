// CRC-32 throughput of the slice-by-8 kernel on a 64 MiB buffer and on tile-sized pieces.
// Build: cmake -S . -B build/bench -G Ninja -DKELP_BUILD_PYTHON=OFF -DKELP_BUILD_BENCH=ON
//        cmake --build build/bench && build/bench/bench_crc32
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "v2_core.h"

int main() {
    using clock = std::chrono::steady_clock;
    std::vector<uint8_t> data(64 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761U >> 13);
    for (const size_t piece : {size_t{64} << 20, size_t{64} << 10, size_t{4} << 10}) {
        double best = 1e9;
        uint32_t sink = 0;
        for (int round = 0; round < 5; ++round) {
            const auto start = clock::now();
            for (size_t at = 0; at + piece <= data.size(); at += piece) {
                sink ^= kelp::v2::crc32(data.data() + at, piece);
            }
            best = std::min(best, std::chrono::duration<double>(clock::now() - start).count());
        }
        std::printf("crc32 pieces of %8zu bytes: %.2f GB/s (%08x)\n", piece,
                    data.size() / best / 1e9, sink);
    }
}
