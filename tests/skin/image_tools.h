// Shared by the image decoder tests: a private folder, the image tools run as
// programs (a missing tool fails the test), and pictures as top-down RGB.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "skin/bitmap.h"
#include "tests/support/files.h"

namespace imagetest {

namespace fs = std::filesystem;

// A private scratch directory under the system temp path, named with a random 64-bit suffix and
// removed with all its contents when the object dies. create_directory reports false when the name
// already exists, so a clash just moves on to the next of at most 100 attempts. If every attempt
// fails, Root stays empty.
struct Folder {
    fs::path Root;
    Folder() {
        std::random_device seed;
        std::mt19937_64 random(seed());
        for (int attempt = 0; attempt < 100 && Root.empty(); attempt++) {
            fs::path candidate =
                fs::temp_directory_path() / ("tarn-images-" + std::to_string(random()));
            std::error_code error;
            if (fs::create_directory(candidate, error)) Root = candidate;
        }
    }
    ~Folder() {
        std::error_code error;
        // The error_code overload keeps cleanup from throwing inside a destructor.
        if (!Root.empty()) fs::remove_all(Root, error);
    }
    // Joins a file name onto Root, giving a string ready to drop into a shell command.
    std::string operator/(const std::string& name) const { return (Root / name).string(); }
};

inline bool run(const std::string& command) {
    // Runs the command through the shell. Only an exit status of 0 counts as success.
    return std::system(command.c_str()) == 0;
}

inline void expectTools(std::initializer_list<const char*> tools) {
    // `command -v` finds each tool on the PATH. ASSERT_TRUE returns from this helper only, but the
    // failure is fatal, so a test calling it from SetUp never reaches its body.
    for (const char* tool : tools)
        ASSERT_TRUE(run(std::string("command -v ") + tool + " > /dev/null"))
            << tool << " is missing: scripts/deps installs it";
}

inline std::vector<uint8_t> bytesOf(const std::string& path) {
    std::string text = readFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

struct Picture {
    int Width = 0, Height = 0;
    // Three bytes per pixel in red, green, blue order, row after row, so its size is Width *
    // Height * 3.
    std::vector<uint8_t> Rgb; // top row first
};

// A binary PPM with 8-bit samples, as the tools write it.
inline Picture readPpm(const std::string& path) {
    Picture picture;
    std::string text = readFile(path);
    int maximum = 0, used = 0;
    // Whitespace in the format skips any run of spaces or newlines, and %n stores how many bytes
    // the header used up to the end of the maximum value. Anything other than three fields with a
    // maximum of 255 gives an empty Picture with Width 0.
    if (std::sscanf(text.c_str(), "P6 %d %d %d%n", &picture.Width, &picture.Height, &maximum,
                    &used) != 3 ||
        maximum != 255)
        return {};
    size_t size = (size_t)picture.Width * picture.Height * 3;
    // Skips the single whitespace byte after the header (hence the + 1) and needs every sample to
    // be present. For example, a 2x1 picture needs 6 sample bytes, and any trailing bytes are
    // ignored.
    if (text.size() < used + 1 + size) return {};
    picture.Rgb.assign(text.begin() + used + 1, text.begin() + used + 1 + size);
    return picture;
}

inline Picture pictureOf(Bitmap* bitmap) {
    Picture picture;
    picture.Width = bitmap->Width;
    picture.Height = bitmap->Height;
    for (int y = 0; y < bitmap->Height; y++)
        for (int x = 0; x < bitmap->Width; x++) {
            const uint8_t* at = Bitmap_PixelAt(bitmap, x, y);
            // The bitmap stores blue, green, red, so the order is reversed here to match readPpm
            // byte for byte. Row y = 0 is appended first.
            picture.Rgb.insert(picture.Rgb.end(), {at[2], at[1], at[0]});
        }
    return picture;
}

} // namespace imagetest
