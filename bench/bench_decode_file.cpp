// Whole-image decode of one container file into a preallocated buffer, repeated: a driver for
// profilers (perf, callgrind) without the Python layer in the picture.
// Build: cmake -S . -B build/bench -G Ninja -DKELP_BUILD_PYTHON=OFF -DKELP_BUILD_BENCH=ON
//        cmake --build build/bench && build/bench/bench_decode_file FILE [ROUNDS] [THREADS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "v2_core.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [ROUNDS] [THREADS]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    kelp::v2::DecodeOptions options;
    options.threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1;
    kelp::v2::ContainerInfo info;
    kelp::v2::DecodeRegion region;
    if (!kelp::v2::parse_for_decode(data.data(), data.size(), info) ||
        !kelp::v2::plan_decode(info, options, region)) {
        std::fprintf(stderr, "not a decodable container\n");
        return 1;
    }
    std::vector<uint8_t> out(region.bytes);
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const auto status = kelp::v2::decode_into(data.data(), data.size(), info, options,
                                                  {out.data(), out.size(), 0}, nullptr);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (!status) {
            std::fprintf(stderr, "decode failed: %s\n", status.message.c_str());
            return 1;
        }
        if (ms < best) best = ms;
    }
    std::printf("%u x %u: best %.3f ms over %d rounds\n", region.width, region.height, best,
                rounds);
    return 0;
}
