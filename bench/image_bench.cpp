// Image decoding speed: a 1920x1080 photo-like picture (ImageMagick's plasma
// with a fixed seed) as a JPEG of quality 85 and as a 24-bit bitmap file, our
// decoders beside djpeg run on the same file in the same run. Every figure is
// the best of several runs, so other load counts less. djpeg's time includes
// starting a process (through the shell); the same start measured on a 1x1
// file is printed so it can be taken off. Beside the best wall time each
// figure has its processor time per run, which other load on the machine
// disturbs less.
//
//   bench_images [runs, default 10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "runtime/vela-core.h"
#include "skin/bitmap.h"
#include "skin/jpeg.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
    double Best = -1; // wall milliseconds of the fastest call
    double Cpu = -1;  // processor milliseconds per call, on average
};

// `runs` calls of the work; Best stays -1 when a call fails.
Timing timeOf(int runs, const std::function<bool()>& work) {
    Timing timing;
    double best = 1e300;
    std::clock_t cpuStart = std::clock();
    for (int run = 0; run < runs; run++) {
        Clock::time_point start = Clock::now();
        if (!work()) return timing;
        best =
            std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    timing.Best = best;
    timing.Cpu = 1000.0 * (double)(std::clock() - cpuStart) / CLOCKS_PER_SEC / runs;
    return timing;
}

bool shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// A program run `runs` times: the best wall time of one run, and the
// processor time (user and system) of all runs together from /usr/bin/time,
// per run. Both include starting the shell and the program.
Timing timeProgram(int runs, const std::string& command, const fs::path& folder) {
    Timing timing = timeOf(runs, [&] { return shell(command); });
    std::string report = (folder / "time.txt").string();
    std::string loop = "/usr/bin/time -f '%U %S' -o '" + report + "' sh -c 'i=0; while [ $i -lt " +
                       std::to_string(runs) + " ]; do " + command + "; i=$((i+1)); done'";
    if (!shell(loop)) return timing;
    double user = 0, system = 0;
    std::ifstream in(report);
    if (in >> user >> system) timing.Cpu = 1000.0 * (user + system) / runs;
    return timing;
}

std::vector<uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string text = bytes.str();
    return std::vector<uint8_t>(text.begin(), text.end());
}

fs::path makePrivateFolder() {
    std::error_code error;
    std::random_device seed;
    for (int attempt = 0; attempt < 100; attempt++) {
        fs::path folder =
            fs::temp_directory_path() / ("tarn-bench-images-" + std::to_string(seed()));
        if (fs::create_directory(folder, error)) {
            fs::permissions(folder, fs::perms::owner_all, error);
            return folder;
        }
    }
    return {};
}

bool makePictures(const fs::path& folder) {
    std::string f = "'" + folder.string() + "/";
    return shell("convert -seed 1 -size 1920x1080 plasma: " + f + "photo.ppm'") &&
           shell("cjpeg -quality 85 -outfile " + f + "photo.jpg' " + f + "photo.ppm'") &&
           shell("convert " + f + "photo.ppm' BMP3:" + f + "photo.bmp'") &&
           shell("convert -size 1x1 xc:gray " + f + "tiny.ppm'") &&
           shell("cjpeg -outfile " + f + "tiny.jpg' " + f + "tiny.ppm'");
}

} // namespace

int main(int argc, char** argv) {
    Platform_SetArgs(argc, argv);
    Core_Init("bench_images.log", 0);
    Memory_Init(2147483647, 0);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
#ifndef NDEBUG
    printf("note: this is not an optimised build; figures are not representative\n");
#endif
    if (!shell("command -v convert cjpeg djpeg > /dev/null")) {
        printf("convert, cjpeg or djpeg missing (scripts/deps installs them)\n");
        return 0;
    }
    fs::path folder = makePrivateFolder();
    if (folder.empty() || !makePictures(folder)) {
        printf("could not make the pictures\n");
        return 0;
    }
    const std::vector<uint8_t> jpeg = readBytes(folder / "photo.jpg");
    const std::vector<uint8_t> bmp = readBytes(folder / "photo.bmp");
    printf("1920x1080 plasma, JPEG quality 85 (%zu bytes), bitmap file (%zu bytes); best of %d\n",
           jpeg.size(), bmp.size(), runs);

    Bitmap* bitmap = nullptr;
    Bitmap_Create(&bitmap);
    JpegDecoder* decoder = nullptr;
    Jpeg_Create(&decoder);
    Timing decodeOnly =
        timeOf(runs, [&] { return Jpeg_Decode(decoder, jpeg.data(), (int64_t)jpeg.size()) == 1; });
    Timing ours = timeOf(
        runs, [&] { return Jpeg_DecodeToBitmap(bitmap, jpeg.data(), (int64_t)jpeg.size()) == 1; });
    Timing ourBmp = timeOf(
        runs, [&] { return Bitmap_DecodeBMP(bitmap, bmp.data(), (int64_t)bmp.size()) == 1; });
    Jpeg_Destroy(&decoder);
    Bitmap_Destroy(&bitmap);

    // Quoting for the shell loop: the folder has no quotes of its own.
    std::string photo = (folder / "photo.jpg").string(), tiny = (folder / "tiny.jpg").string();
    Timing djpegFloat =
        timeProgram(runs, "djpeg -nosmooth -dct float -outfile /dev/null " + photo, folder);
    Timing djpegDefault = timeProgram(runs, "djpeg -outfile /dev/null " + photo, folder);
    Timing start = timeProgram(runs, "djpeg -outfile /dev/null " + tiny, folder);
    std::error_code error;
    fs::remove_all(folder, error);

    printf("%-44s %10s %10s\n", "", "best wall", "processor");
    auto line = [](const char* name, const Timing& t) {
        printf("%-44s %7.2f ms %7.2f ms\n", name, t.Best, t.Cpu);
    };
    line("ours: JPEG decode", decodeOnly);
    line("ours: JPEG decode into a bitmap", ours);
    line("ours: bitmap file decode", ourBmp);
    line("djpeg -nosmooth -dct float (process)", djpegFloat);
    line("djpeg default (process)", djpegDefault);
    line("djpeg on a 1x1 file (process start)", start);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    printf("ours / djpeg float, wall: %.2f with its process start, %.2f without\n",
           ratio(ours.Best, djpegFloat.Best), ratio(ours.Best, djpegFloat.Best - start.Best));
    printf("ours / djpeg float, processor: %.2f with its process start, %.2f without (goal: "
           "within 2)\n",
           ratio(ours.Cpu, djpegFloat.Cpu), ratio(ours.Cpu, djpegFloat.Cpu - start.Cpu));
    printf("result: jpeg_ms=%.2f jpeg_cpu_ms=%.2f djpeg_float_ms=%.2f djpeg_float_cpu_ms=%.2f "
           "start_ms=%.2f start_cpu_ms=%.2f bmp_ms=%.2f\n",
           ours.Best, ours.Cpu, djpegFloat.Best, djpegFloat.Cpu, start.Best, start.Cpu,
           ourBmp.Best);
    Memory_Remove();
    Core_Shutdown();
    return 0;
}
