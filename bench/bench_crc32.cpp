// CRC-32 throughput on a 64 MiB buffer and on tile-sized pieces: the portable slice-by-8
// table kernel and the dispatched kernel (carry-less folding where the processor has it),
// measured in alternating rounds so both see the same machine load; best round reported.
// Build: cmake -S . -B build/bench -G Ninja -DKELP_BUILD_PYTHON=OFF -DKELP_BUILD_BENCH=ON
//        cmake --build build/bench && build/bench/bench_crc32
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "v2_core.h"
#include "v2_simd.h"

int main() {
    using clock = std::chrono::steady_clock;
    std::vector<uint8_t> data(64 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761U >> 13);
    using Kernel = uint32_t (*)(const uint8_t*, size_t);
    const struct {
        const char* name;
        Kernel kernel;
    } kernels[] = {{"table", kelp::v2::simd::crc32_table}, {"dispatched", kelp::v2::crc32}};
    std::printf("folding kernel available: %s\n", kelp::v2::simd::has_pclmul() ? "yes" : "no");
    for (const size_t piece : {size_t{64} << 20, size_t{64} << 10, size_t{4} << 10, size_t{256}}) {
        double best[2] = {1e9, 1e9};
        uint32_t sink[2] = {0, 0};
        for (int round = 0; round < 5; ++round) {
            for (int k = 0; k < 2; ++k) {
                const auto start = clock::now();
                for (size_t at = 0; at + piece <= data.size(); at += piece) {
                    sink[k] ^= kernels[k].kernel(data.data() + at, piece);
                }
                best[k] = std::min(best[k],
                                   std::chrono::duration<double>(clock::now() - start).count());
            }
        }
        for (int k = 0; k < 2; ++k) {
            std::printf("crc32 %-10s pieces of %8zu bytes: %6.2f GB/s (%08x)\n", kernels[k].name,
                        piece, data.size() / best[k] / 1e9, sink[k]);
        }
    }
}
