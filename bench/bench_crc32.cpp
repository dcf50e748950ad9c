// CRC-32 throughput on a 64 MiB buffer and on tile-sized pieces: every CRC variant of the
// kernel table this processor offers (the portable slice-by-8 table kernel, the 128-bit and
// the 256-bit carry-less folding on x86-64, the CRC32 instructions on AArch64) and the
// dispatched entry, measured in alternating rounds so all see the same machine load, each
// round starting with the next kernel; best round reported.
// Build: cmake -S . -B build/bench -G Ninja -DKELP_BUILD_PYTHON=OFF -DKELP_BUILD_BENCH=ON
//        cmake --build build/bench && build/bench/bench_crc32
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "v2_core.h"
#include "v2_simd.h"

int main() {
    using clock = std::chrono::steady_clock;
    std::vector<uint8_t> data(64 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761U >> 13);
    using Kernel = uint32_t (*)(const uint8_t*, size_t);
    struct Contender {
        std::string name;
        Kernel kernel;
    };
    std::vector<Contender> kernels;
    for (const auto& v : kelp::v2::simd::kernel_variants()) {
        if (!kernels.empty() && v.table.crc32 == kelp::v2::simd::portable_kernels().crc32) continue;
        kernels.push_back({v.name == "scalar" ? "table" : v.name, v.table.crc32});
    }
    kernels.push_back({"dispatched", kelp::v2::crc32});
    constexpr int kRounds = 7;
    for (const size_t piece : {size_t{64} << 20, size_t{64} << 10, size_t{4} << 10, size_t{256}}) {
        std::vector<double> best(kernels.size(), 1e9);
        // Sums of the pieces' checksums: equal across kernels when they agree.
        std::vector<uint32_t> sink(kernels.size(), 0);
        for (int round = 0; round < kRounds; ++round) {
            // Each round starts with the next kernel, so that none always follows the same one
            // (what the previous kernel left in the caches differs).
            for (size_t j = 0; j < kernels.size(); ++j) {
                const size_t k = (round + j) % kernels.size();
                uint32_t sum = 0;
                const auto start = clock::now();
                for (size_t at = 0; at + piece <= data.size(); at += piece) {
                    sum += kernels[k].kernel(data.data() + at, piece);
                }
                best[k] = std::min(best[k],
                                   std::chrono::duration<double>(clock::now() - start).count());
                sink[k] = sum;
            }
        }
        for (size_t k = 0; k < kernels.size(); ++k) {
            std::printf("crc32 %-10s pieces of %8zu bytes: %6.2f GB/s (%08x)\n", kernels[k].name.c_str(),
                        piece, data.size() / best[k] / 1e9, sink[k]);
        }
    }
}
