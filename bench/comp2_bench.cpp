// "Comp2" encode and decode rates over a skin-like folder of about 10 MiB:
// a settings document, uncompressed bitmaps (gradients, dithered gradients,
// flat buttons), incompressible JPEG-like data and an icon, written to a
// private temporary folder and read back as the packer reads them. Rates
// are MiB/s of original bytes; the ratio is encoded size over original size
// (whole folder, and as packed: an entry is stored as is when encoding does
// not shrink it).
//
//   bench_comp2
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/process.h"
#include "runtime/vela-core.h"
#include "skin/ffs-cmp2.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low `bytes` bytes of value, least significant first; 0x0102 with 2 gives 02 01. Any
// higher bytes are dropped.
void putLe(Bytes* out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
        out->push_back((uint8_t)(value >> (8 * i)));
}

// A 24-bit bottom-up bitmap file; `pixel` gives blue, green, red at (x, y).
template <typename Pixel> Bytes bitmap(int width, int height, Pixel pixel) {
    // Each row is rounded up to a multiple of 4 bytes; a width of 1023 gives 3069, rounded to
    // 3072.
    const int stride = (width * 3 + 3) & ~3;
    Bytes out = {'B', 'M'};
    // The 54 is a 14-byte file header plus a 40-byte info header. The second 54 below is the
    // offset of the pixels, and 40 is the info header's size.
    putLe(&out, 54 + stride * height, 4);
    putLe(&out, 0, 4);
    putLe(&out, 54, 4);
    putLe(&out, 40, 4);
    putLe(&out, width, 4);
    // A positive height marks the rows as stored bottom-up, which is why the loop starts at y =
    // height - 1.
    putLe(&out, height, 4);
    putLe(&out, 1, 2);
    putLe(&out, 24, 2);
    // These six zero words fill the rest of the 40-byte info header, including the compression
    // field, so the pixels are uncompressed.
    for (int i = 0; i < 6; i++)
        putLe(&out, 0, 4);
    for (int y = height - 1; y >= 0; y--) {
        for (int x = 0; x < width; x++) {
            uint32_t bgr = pixel(x, y);
            // rgb() puts blue in the low byte, so three little-endian bytes come out as blue,
            // green, red.
            putLe(&out, bgr, 3);
        }
        // Zero bytes pad each row to the stride.
        out.resize(out.size() + (stride - width * 3), 0);
    }
    return out;
}

uint32_t rgb(int r, int g, int b) {
    // Clamping lets the dither offsets run past the ends of a channel; -2 becomes 0 and 257
    // becomes 255.
    auto clamp = [](int v) { return (uint32_t)(v < 0 ? 0 : v > 255 ? 255 : v); };
    return clamp(b) | clamp(g) << 8 | clamp(r) << 16;
}

Bytes settingsText() {
    std::string text =
        "<?xml version=\"1.0\"?>\n<Application>\n  <User Torrent=\"album.torrent\"/>\n";
    // Lines are added until the text reaches 200000 characters. The numbers cycle through small
    // moduli, so the text repeats heavily, and its button names button0 to button19 match the
    // files made below.
    for (int i = 0; text.size() < 200000; i++)
        text += "  <Button Name=\"Button" + std::to_string(i) + "\" X=\"" +
                std::to_string(i * 37 % 640) + "\" Y=\"" + std::to_string(i * 11 % 480) +
                "\" Normal=\"images\\button" + std::to_string(i % 20) + ".bmp\" Script=\"Click" +
                std::to_string(i % 7) + "\"/>\n";
    text += "</Application>\n";
    return Bytes(text.begin(), text.end());
}

Bytes noise(size_t length, uint32_t seed) {
    std::mt19937 random(seed);
    // The JPEG-like opening is followed by low bytes of a seeded generator, an incompressible body
    // of exactly `length` bytes.
    Bytes out = {0xFF, 0xD8, 0xFF, 0xE0};
    while (out.size() < length)
        out.push_back((uint8_t)random());
    return out;
}

Bytes icon() {
    Bytes out;
    putLe(&out, 0, 2);
    putLe(&out, 1, 2);
    putLe(&out, 1, 2);
    out.insert(out.end(), {48, 48, 0, 0});
    putLe(&out, 1, 2);
    putLe(&out, 32, 2);
    // The image is 40 header bytes, 48*48 four-byte pixels and a 1-bit mask of 48 rows. Each mask
    // row is padded to 8 bytes.
    putLe(&out, 40 + 48 * 48 * 4 + 48 * 8, 4);
    // 22 is the 6-byte icon header plus the one 16-byte directory entry.
    putLe(&out, 22, 4);
    putLe(&out, 40, 4);
    putLe(&out, 48, 4);
    // In an icon, the height counts the colour image and the mask together, so it is 96 for 48
    // rows.
    putLe(&out, 96, 4);
    putLe(&out, 1, 2);
    putLe(&out, 32, 2);
    for (int i = 0; i < 6; i++)
        putLe(&out, 0, 4);
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 48; x++) {
            // Pixels within radius 20 of (24, 24) are opaque (400 is 20 squared); the rest stay
            // fully transparent.
            int inside = (x - 24) * (x - 24) + (y - 24) * (y - 24) < 400;
            putLe(&out, inside ? (0xFF000000u | rgb(40 + x * 4, 90, 200 - y * 3)) : 0, 4);
        }
    out.resize(out.size() + 48 * 8, 0);
    return out;
}

std::vector<std::pair<std::string, Bytes>> skinFiles() {
    // The fixed seed makes the dithered bitmap the same on every run. The lambda captures the
    // generator by reference and draws from it in pixel order.
    std::mt19937 dither(5);
    std::vector<std::pair<std::string, Bytes>> files = {
        {"settings.xml", settingsText()},
        {"images/background.bmp",
         bitmap(1024, 768, [](int x, int y) { return rgb(x / 4, y / 3, 128); })},
        {"images/dithered.bmp", bitmap(1024, 768,
                                       [&](int x, int y) {
                                           int d = (int)(dither() % 5) - 2;
                                           return rgb(x / 4 + d, y / 3 + d, 90 + d);
                                       })},
        {"images/panel.bmp", bitmap(1024, 768,
                                    [](int x, int y) {
                                        // The border is 8 pixels on each side: x 0 to 7 and 1016
                                        // to 1023, y 0 to 7 and 760 to 767.
                                        bool border = x < 8 || y < 8 || x > 1015 || y > 759;
                                        return border ? rgb(20, 20, 20)
                                                      : rgb(200 + x % 16, 200, 210);
                                    })},
        {"images/photo.jpg", noise(2 << 20, 1)},
        {"images/splash.jpg", noise(3 << 19, 2)},
        {"logo.ico", icon()},
    };
    for (int i = 0; i < 20; i++)
        files.push_back(
            {"images/button" + std::to_string(i) + ".bmp", bitmap(200, 60, [i](int x, int y) {
                 bool edge = x < 2 || y < 2 || x > 197 || y > 57;
                 return edge ? rgb(0, 0, 0) : rgb(60 + i * 8, 120, 180 - y);
             })});
    return files;
}

Bytes readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double seconds(std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

} // namespace

int main(int argc, char** argv) {
    Platform_SetArgs(argc, argv);
    Core_Init("debug.log", 0);
    Memory_Init(INT64_MAX / 4, 0);
    char temp[320];
    int error = 0;
    if (!Platform_TempFolder("tarn-bench", temp, sizeof temp, &error)) {
        fprintf(stderr, "bench_comp2: no temporary folder (error %d)\n", error);
        return 1;
    }
    const fs::path folder =
        fs::path(temp) / ("comp2-skin-" + std::to_string(std::random_device()()));
    std::vector<std::string> names;
    for (const auto& [name, content] : skinFiles()) {
        // The parent folders, such as "images", must exist before the stream can create the file.
        fs::create_directories((folder / name).parent_path());
        std::ofstream(folder / name, std::ios::binary)
            .write((const char*)content.data(), (std::streamsize)content.size());
        names.push_back(name);
    }

    using Clock = std::chrono::steady_clock;
    uint64_t original = 0, encodedTotal = 0, packedTotal = 0;
    double encodeTime = 0, decodeTime = 0;
    int mismatches = 0;
    for (const std::string& name : names) {
        // Each file is read back from disk, as the packer reads it, rather than taken from the
        // generated bytes.
        const Bytes data = readWhole(folder / name);
        Bytes encoded;
        Clock::time_point start = Clock::now();
        Comp2_Encode(data.data(), (int64_t)data.size(), &encoded);
        encodeTime += seconds(Clock::now() - start);
        uint8_t* decoded = nullptr;
        int64_t size = 0;
        start = Clock::now();
        int done = Comp2_DecodeBuffer(encoded.data(), (int64_t)encoded.size(), &decoded, &size);
        decodeTime += seconds(Clock::now() - start);
        // Short-circuiting means std::equal reads `decoded` only after a successful decode of the
        // same size.
        mismatches +=
            !done || size != (int64_t)data.size() || !std::equal(data.begin(), data.end(), decoded);
        // Only a successful decode owns a buffer, and it is freed with its own size.
        if (done) MEMORY_FREE(decoded, size);
        original += data.size();
        encodedTotal += encoded.size();
        // An entry that encoding does not shrink counts at its original size, as the packer stores
        // it.
        packedTotal += std::min(encoded.size(), data.size());
    }
    std::error_code ignored;
    // The folder is removed before the results print, and any removal error is ignored.
    fs::remove_all(folder, ignored);

    const double mib = (double)original / (1 << 20);
    printf("Comp2 over a skin-like folder: %zu files, %.2f MiB\n", names.size(), mib);
    printf("  encode  %8.2f MiB/s  (%.2f s)\n", mib / encodeTime, encodeTime);
    printf("  decode  %8.2f MiB/s  (%.2f s)\n", mib / decodeTime, decodeTime);
    printf("  ratio   %8.3f  encoded / original (all files encoded)\n",
           (double)encodedTotal / (double)original);
    printf("  packed  %8.3f  stored / original (incompressible files stored as is)\n",
           (double)packedTotal / (double)original);
    // This single-line summary gives the same figures as the lines above, in name=value form.
    printf("result: comp2_encode_mibps=%.2f comp2_decode_mibps=%.2f comp2_ratio=%.3f\n",
           mib / encodeTime, mib / decodeTime, (double)packedTotal / (double)original);
    if (mismatches) printf("  %d files did not decode back to their bytes\n", mismatches);
    return mismatches ? 1 : 0;
}
