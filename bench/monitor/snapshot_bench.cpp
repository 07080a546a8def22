// How long a snapshot takes: the 1080p test picture written as PNG the way
// the monitor writes it (stb_image_write with zlib's fastest level and one
// filter), beside stb's own defaults (its deflate, every filter tried on each
// row) as the baseline, medians of N runs.
//   snapshot_bench [RUNS] [FOLDER]
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "picture.h"
#include "snapshot.h"

namespace {

// This thread's CPU time in ms: on a busy machine the wall clock also counts
// the time others had the core.
double CpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::string folder = argc > 2 ? argv[2] : "/tmp";
    orvelin::source::TestPicture picture(1920, 1080, 60000, 1001, "1920X1080 UYVY 59.94");
    picture.EnableSync();
    picture.Draw(42);
    const std::string path = folder + "/orvelin-snapshot-bench.png";
    std::vector<uint8_t> scratch;  // kept between snapshots, as the monitor's writer does
    for (int level : {1, 8}) {
        std::vector<double> ms, cpu;
        for (int i = 0; i < runs; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const double cpu_start = CpuMs();
            std::string error;
            if (level == 1) {
                if (!orvelin::monitor::WritePng(path, picture.Data(), 1920, 1080, 1920 * 4, &error, &scratch)) {
                    std::fprintf(stderr, "%s\n", error.c_str());
                    return 1;
                }
            } else {
                std::vector<uint8_t> rgb(1920 * 1080 * 3);
                for (size_t p = 0; p < 1920 * 1080; ++p) {
                    rgb[p * 3] = picture.Data()[p * 4 + 2];
                    rgb[p * 3 + 1] = picture.Data()[p * 4 + 1];
                    rgb[p * 3 + 2] = picture.Data()[p * 4];
                }
                stbi_write_png(path.c_str(), 1920, 1080, 3, rgb.data(), 1920 * 3);
            }
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            cpu.push_back(CpuMs() - cpu_start);
        }
        std::FILE* f = std::fopen(path.c_str(), "rb");
        long size = 0;
        if (f) {
            std::fseek(f, 0, SEEK_END);
            size = std::ftell(f);
            std::fclose(f);
        }
        std::printf("1080p snapshot, %s: median %.1f ms (CPU %.1f ms), max %.1f ms, %ld bytes (%d runs)\n",
                    level == 1 ? "the monitor's (zlib level 1, up filter)" : "stb's defaults (baseline)", Median(ms),
                    Median(cpu), *std::max_element(ms.begin(), ms.end()), size, runs);
    }
    std::remove(path.c_str());
    return 0;
}
