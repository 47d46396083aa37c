// JPEG decoding: files written by cjpeg at several sizes, qualities and
// samplings, compared with djpeg's floating-point decode (a mean difference
// of at most 2 per channel and no pixel off by more than 8); the start-of-
// image search, the refused kinds, cut data and restart markers; damaged
// headers with their messages; cut and flipped files.
#include "skin/jpeg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "tests/skin/image_tools.h"
#include "tests/support/log_capture.h"

using namespace imagetest;

namespace {

// The result of compare: Max is the largest difference of any single sample.
struct Difference {
    double Mean = 0; // the worst channel's mean absolute difference
    int Max = 0;
};

Difference compare(const Picture& a, const Picture& b) {
    Difference difference;
    double sums[3] = {};
    // i % 3 picks the channel. The loop stops at the shorter buffer, so pictures of different
    // sizes are compared only over their common prefix.
    for (size_t i = 0; i < a.Rgb.size() && i < b.Rgb.size(); i++) {
        int d = std::abs((int)a.Rgb[i] - (int)b.Rgb[i]);
        sums[i % 3] += d;
        difference.Max = std::max(difference.Max, d);
    }
    // The mean is taken over a's pixel count, with a floor of 1 so an empty picture gives 0
    // instead of dividing by zero. For example, two pixels whose red differences are 2 and 4 give
    // a red mean of 6 / 2 = 3, and Mean keeps the worst of the three channel means.
    size_t pixels = std::max<size_t>(a.Rgb.size() / 3, 1);
    for (double sum : sums)
        difference.Mean = std::max(difference.Mean, sum / pixels);
    return difference;
}

// The offset of the first segment with this marker before the entropy data
// (its 0xFF byte), or npos.
size_t segmentAt(const std::vector<uint8_t>& bytes, int marker) {
    // Starts after the two start-of-image bytes. Each segment's length word counts itself but not
    // its marker, so the next segment begins at at + 2 + length. The walk stops at a byte that is
    // not 0xFF, at the start-of-scan segment, or when fewer than four bytes are left.
    size_t at = 2;
    while (at + 4 <= bytes.size() && bytes[at] == 0xFF) {
        // The marker is checked before the scan test, so asking for 0xDA itself still finds the
        // scan segment.
        if (bytes[at + 1] == marker) return at;
        if (bytes[at + 1] == 0xDA) break;
        at += 2 + (bytes[at + 2] << 8 | bytes[at + 3]);
    }
    return std::string::npos;
}

// Where the entropy-coded data starts.
size_t entropyStart(const std::vector<uint8_t>& bytes) {
    size_t scan = segmentAt(bytes, 0xDA);
    // Skips the whole scan header by its length word. The bytes must hold a scan segment.
    return scan + 2 + (bytes[scan + 2] << 8 | bytes[scan + 3]);
}

// Each test gets its own folder and one Bitmap, which every decode in that test writes into again.
struct JpegDecodeTest : testing::Test {
    Folder Files;
    Bitmap* Decoded = nullptr;
    void SetUp() override {
        expectTools({"convert", "cjpeg", "djpeg"});
        Bitmap_Create(&Decoded);
    }
    void TearDown() override { Bitmap_Destroy(&Decoded); }

    // A picture of the pattern, then cjpeg with these options; the file's bytes.
    std::vector<uint8_t> makeJpeg(int width, int height, const std::string& pattern,
                                  const std::string& options) {
        // The same file names are reused, so each call overwrites the previous picture.
        std::string source = Files / "source.ppm", file = Files / "picture.jpg";
        std::string size = std::to_string(width) + "x" + std::to_string(height);
        // -seed 7 makes the plasma and noise patterns repeat from run to run, which keeps the
        // measured differences stable.
        EXPECT_TRUE(run("convert -seed 7 -size " + size + " " + pattern + " " + source));
        EXPECT_TRUE(run("cjpeg " + options + " -outfile " + file + " " + source));
        return bytesOf(file);
    }
    Picture reference(const std::vector<uint8_t>& bytes) {
        // The bytes are written back out so that djpeg decodes exactly what decode() is given,
        // patched bytes included. -nosmooth and -dct float choose djpeg's plain upsampling and its
        // floating-point transform as the reference.
        std::string file = Files / "reference.jpg", decoded = Files / "reference.ppm";
        writeFile(file, std::string(bytes.begin(), bytes.end()));
        EXPECT_TRUE(run("djpeg -nosmooth -dct float -ppm -outfile " + decoded + " " + file));
        return readPpm(decoded);
    }
    int decode(const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> exact(bytes); // a read past the end is caught
        // Asks for capacity equal to size, so that under the address sanitizer a read just past
        // the last byte leaves the allocation and is reported.
        exact.shrink_to_fit();
        return Jpeg_DecodeToBitmap(Decoded, exact.data(), (int64_t)exact.size());
    }
};

// Image-generation arguments passed to convert between its size and output arguments.
const char Plasma[] = "plasma:";
const char Noise[] = "gradient:red-blue -attenuate 0.5 +noise Gaussian";
const char Photo[] = "plasma:fuchsia-yellow -blur 0x2";

TEST_F(JpegDecodeTest, MatchesDjpeg) {
    // The cases cover sizes that are not multiples of 8 or 16, a single pixel, all four samplings,
    // restart intervals counted in MCU rows and in blocks (1B), and -optimize, which writes its
    // own Huffman tables.
    const struct {
        int width, height;
        const char* pattern;
        const char* options;
    } cases[] = {
        {17, 17, Plasma, "-quality 75 -sample 2x2"},
        {1, 1, Plasma, "-quality 75 -sample 1x1"},
        {8, 8, Noise, "-quality 95 -sample 1x1"},
        {33, 9, Noise, "-quality 50 -sample 2x1"},
        {31, 45, Photo, "-quality 75 -sample 1x2"},
        {101, 67, Noise, "-quality 95 -sample 2x2"},
        {64, 48, Plasma, "-quality 50 -sample 1x1 -restart 1"},
        {250, 131, Photo, "-quality 85 -sample 2x2 -restart 1"},
        {127, 33, Noise, "-quality 75 -sample 2x1 -restart 1"},
        {40, 77, Noise, "-quality 95 -sample 1x2 -restart 1"},
        {3, 100, Photo, "-quality 95 -sample 2x2 -restart 1B"},
        {333, 211, Photo, "-quality 90 -sample 2x2 -optimize"},
        {96, 80, Noise, "-quality 100 -sample 1x1 -optimize"},
    };
    // Holds the maxima over all cases, used only for the final printed summary.
    Difference worst;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.options);
        std::vector<uint8_t> bytes = makeJpeg(c.width, c.height, c.pattern, c.options);
        Picture expected = reference(bytes);
        // Checking the reference width first stops the case when djpeg or readPpm failed and
        // returned an empty Picture.
        ASSERT_EQ(c.width, expected.Width);
        ASSERT_TRUE(decode(bytes));
        Picture ours = pictureOf(Decoded);
        ASSERT_EQ(c.width, ours.Width);
        ASSERT_EQ(c.height, ours.Height);
        Difference difference = compare(expected, ours);
        std::printf("%dx%d %s: mean %.3f, max %d\n", c.width, c.height, c.options, difference.Mean,
                    difference.Max);
        EXPECT_LE(difference.Mean, 2.0);
        EXPECT_LE(difference.Max, 8);
        worst.Mean = std::max(worst.Mean, difference.Mean);
        worst.Max = std::max(worst.Max, difference.Max);
    }
    std::printf("worst against djpeg: mean %.3f, max %d\n", worst.Mean, worst.Max);
}

TEST_F(JpegDecodeTest, StartOfImageIsSoughtInTheFirst513Bytes) {
    std::vector<uint8_t> bytes = makeJpeg(16, 16, Plasma, "-quality 75");
    ASSERT_TRUE(decode(bytes));
    Picture plain = pictureOf(Decoded);

    // With 511 leading zeros, FF D8 sits at offsets 511 and 512, the last pair that fits in the
    // first 513 bytes. One more zero pushes D8 to offset 513, past the searched range.
    std::vector<uint8_t> within(511, 0x00); // FF D8 at bytes 511 and 512
    within.insert(within.end(), bytes.begin(), bytes.end());
    ASSERT_TRUE(decode(within));
    // The padding must not change a single pixel.
    EXPECT_TRUE(plain.Rgb == pictureOf(Decoded).Rgb);

    std::vector<uint8_t> beyond(512, 0x00);
    beyond.insert(beyond.end(), bytes.begin(), bytes.end());
    LogCapture log;
    EXPECT_FALSE(decode(beyond));
    EXPECT_EQ("Unable to locate StartOfImage\n", log.all());
    // Decoded held the earlier successful picture, so a failed decode must clear it rather than
    // leave it in place.
    EXPECT_FALSE(Bitmap_HasImage(Decoded));
}

TEST_F(JpegDecodeTest, RefusesOtherKindsWithTheirMessage) {
    const struct {
        const char* options;
        const char* message;
    } cases[] = {
        {"-progressive", "Progressive is not supported\n"},
        {"-arithmetic", "Arithmetic is not supported\n"},
        {"-grayscale", "Invalid colorspace (1)\n"},
        {"-sample 4x1", "Invalid sample factor (1:1 / 1:1)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        std::vector<uint8_t> bytes = makeJpeg(24, 24, Plasma, c.options);
        LogCapture log;
        EXPECT_FALSE(decode(bytes));
        // The whole log is compared, trailing newline included, so exactly this one line must be
        // printed.
        EXPECT_EQ(c.message, log.all());
    }
}

TEST_F(JpegDecodeTest, ExtendedSequentialFrameDecodesAlike) {
    std::vector<uint8_t> bytes = makeJpeg(40, 24, Photo, "-quality 80 -sample 2x1");
    ASSERT_TRUE(decode(bytes));
    Picture baseline = pictureOf(Decoded);
    // segmentAt gives the position of the 0xFF byte, so + 1 is the marker code. Changing baseline
    // 0xC0 to extended sequential 0xC1 alters nothing else, and the pixels must come out
    // identical.
    bytes[segmentAt(bytes, 0xC0) + 1] = 0xC1;
    ASSERT_TRUE(decode(bytes));
    EXPECT_TRUE(baseline.Rgb == pictureOf(Decoded).Rgb);
}

// Missing entropy data reads as 1 bits up to the end-of-image marker: the
// picture is whole, and the rows decoded before the cut are the full file's.
TEST_F(JpegDecodeTest, CutEntropyDataStillDecodes) {
    // Once with cjpeg's standard Huffman tables and once with optimized ones.
    for (const char* options : {"-sample 2x2", "-sample 1x1 -optimize"}) {
        SCOPED_TRACE(options);
        std::vector<uint8_t> bytes = makeJpeg(120, 96, Photo, options);
        ASSERT_TRUE(decode(bytes));
        Picture whole = pictureOf(Decoded);
        const size_t start = entropyStart(bytes);
        // Keeps no entropy bytes, then 5, then half of them. Every cut also drops the end-of-image
        // marker.
        for (size_t keep : {(size_t)0, (size_t)5, (bytes.size() - start) / 2}) {
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + start + keep);
            ASSERT_TRUE(decode(cut)) << keep;
            Picture part = pictureOf(Decoded);
            ASSERT_EQ(whole.Rgb.size(), part.Rgb.size());
            // Small cuts are checked only for a full-size picture; only the half cut is checked
            // for content.
            if (keep < 100) continue;
            // The first 16 rows at 3 bytes per pixel: 16 * 120 * 3 = 5760 bytes. That is one MCU
            // row at 2x2 sampling and two at 1x1.
            const size_t firstMcuRow = 16 * 120 * 3;
            EXPECT_TRUE(
                std::equal(whole.Rgb.begin(), whole.Rgb.begin() + firstMcuRow, part.Rgb.begin()));
            // The cut must change some pixel, or the test would not show that data was actually
            // lost.
            EXPECT_FALSE(whole.Rgb == part.Rgb);
        }
    }
}

TEST_F(JpegDecodeTest, RestartMarkersAreChecked) {
    std::vector<uint8_t> bytes = makeJpeg(64, 40, Noise, "-sample 2x2 -restart 1");
    ASSERT_TRUE(decode(bytes));
    // In entropy data a 0xFF byte is followed by 0 unless it starts a marker.
    size_t second = entropyStart(bytes);
    // Restart markers count up from D0, so FF D1 is the second one. Because a data 0xFF is always
    // followed by 0, the first FF D1 pair after entropyStart can only be that marker. The loop has
    // no bound and relies on the marker being present.
    while (!(bytes[second] == 0xFF && bytes[second + 1] == 0xD1))
        second++;
    // 0xD3 is 211, where 0xD1 (209) is expected, which gives the two numbers in the message.
    bytes[second + 1] = 0xD3;
    LogCapture log;
    EXPECT_FALSE(decode(bytes));
    EXPECT_EQ("Invalid restart marker (211 != 209)\n", log.all());
}

TEST_F(JpegDecodeTest, CodeOutsideTheTableFails) {
    std::vector<uint8_t> bytes = makeJpeg(32, 32, Noise, "-sample 1x1");
    // All 1 bits inside the data: the standard tables have no such code.
    for (size_t at = entropyStart(bytes); at + 1 < bytes.size() - 2; at += 2) {
        // Each FF 00 pair is a stuffed 0xFF, so the decoder reads eight 1 bits. The loop stops
        // before the last two bytes, which keeps the end-of-image marker whole.
        bytes[at] = 0xFF;
        bytes[at + 1] = 0x00;
    }
    LogCapture log;
    EXPECT_FALSE(decode(bytes));
    EXPECT_EQ("Huffman code not in its table\n", log.all());
}

// Each damage is a change at a segment of a file with restart markers; the
// decode fails with the message.
TEST_F(JpegDecodeTest, DamagedHeadersFailWithTheirMessage) {
    // Built once; each case patches its own copy. -restart 1 makes cjpeg write the 0xDD segment
    // that one case needs.
    const std::vector<uint8_t> original = makeJpeg(48, 32, Plasma, "-sample 2x2 -restart 1");
    using Patch = std::function<void(std::vector<uint8_t>&, size_t)>;
    // Stores a big-endian 16-bit value, the byte order JPEG uses for lengths and dimensions.
    auto word = [](std::vector<uint8_t>& b, size_t at, int value) {
        b[at] = (uint8_t)(value >> 8);
        b[at + 1] = (uint8_t)value;
    };
    // Offsets are counted from the segment's 0xFF byte: at + 1 is the marker code and at + 2 and
    // at + 3 the length. In the frame segment, at + 4 is precision, at + 5 height, at + 7 width,
    // at + 9 the component count, then three bytes per component (id, sampling, table), so at + 12
    // is the first table and at + 14 the second sampling. In the scan segment, at + 4 is the
    // count, then an id and a table byte per component.
    const struct {
        int marker;
        Patch patch;
        const char* message;
    } cases[] = {
        {0xC0, [](auto& b, size_t at) { b[at + 4] = 12; }, "StartOfFrame precision invalid (12)"},
        {0xC0, [&](auto& b, size_t at) { word(b, at + 5, 0); }, "StartOfFrame height invalid (0)"},
        {0xC0, [&](auto& b, size_t at) { word(b, at + 5, 5000); },
         "StartOfFrame height invalid (5000)"},
        {0xC0, [&](auto& b, size_t at) { word(b, at + 7, 4097); },
         "StartOfFrame width invalid (4097)"},
        {0xC0, [](auto& b, size_t at) { b[at + 9] = 5; }, "StartOfFrame count too large (5)"},
        {0xC0, [&](auto& b, size_t at) { word(b, at + 2, 20); },
         "StartOfFrame length invalid (20 != 17)"},
        {0xC0, [](auto& b, size_t at) { b[at + 14] = 0x21; }, "Invalid sample factor (2:1 / 1:1)"},
        {0xC0, [](auto& b, size_t at) { b[at + 12] = 3; },
         "No quantization table available (0 / 0)"},
        {0xC0, [](auto& b, size_t at) { b[at + 1] = 0xC3; }, "Unsupported marker (195)"},
        {0xDB, [](auto& b, size_t at) { b[at + 4] = 5; }, "Quantization table too large (5 >= 4)"},
        {0xDB, [&](auto& b, size_t at) { word(b, at + 2, 10); },
         "Quantization length is invalid (8 < 65)"},
        {0xDB, [&](auto& b, size_t at) { word(b, at + 2, 1); },
         "Quantization marker was incorrect (1)"},
        {0xC4, [](auto& b, size_t at) { b[at + 4] = 0x14; }, "DHT Index is too large (8 >= 8)"},
        {0xC4, [](auto& b, size_t at) { b[at + 20] = 250; }, "DHT Count was too high ("},
        {0xC4, [&](auto& b, size_t at) { word(b, at + 2, 1); }, "DHT marker was incorrect (1)"},
        {0xC4, [&](auto& b, size_t at) { word(b, at + 2, 12); },
         "DHT marker was incorrect (10 < 17)"},
        // Two codes of 1 bit and one of 2 bits do not fit.
        {0xC4,
         [](auto& b, size_t at) {
             b[at + 5] = 2; // the standard counts 0, 1, 5 become 2, 1, 3
             b[at + 7] = 3;
         },
         "DHT code counts overflow the code space"},
        {0xDD, [&](auto& b, size_t at) { word(b, at + 2, 5); }, "Restart length was invalid"},
        {0xE0, [&](auto& b, size_t at) { word(b, at + 2, 0xFFF0); },
         "Marker segment runs past the end of the data (65518 > "},
        {0xE0, [&](auto& b, size_t at) { word(b, at + 2, 1); }, "Unknown marker was incorrect (1)"},
        {0xE0, [](auto& b, size_t at) { b[at + 1] = 0x01; }, "Unexpected marker (1)"},
        {0xE0, [](auto& b, size_t at) { b[at + 1] = 0xCC; }, "Arithmetic is not supported"},
        {0xDA, [](auto& b, size_t at) { b[at + 1] = 0xD9; }, "Unexpected EndOfImage"},
        {0xDA, [](auto& b, size_t at) { b[at + 4] = 0; }, "StartOfScan length invalid (9 / 0)"},
        {0xDA, [](auto& b, size_t at) { b[at + 5] = 9; },
         "StartOfScan component frame count bad (3 >= 3)"},
        {0xDA, [](auto& b, size_t at) { b[at + 6] = 0x50; }, "No huffman table available 1 (0)"},
        {0xDA, [](auto& b, size_t at) { b[at + 6] = 0x03; }, "No huffman table available 2 (63)"},
        {0xDA, [](auto& b, size_t at) { b[at + 7] = b[at + 5]; },
         "Scan must hold all three components (3)"},
    };
    // Matching is by substring because some messages end in a number that is not fixed, such as
    // "DHT Count was too high (".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<uint8_t> bytes = original;
        size_t at = segmentAt(bytes, c.marker);
        ASSERT_NE(std::string::npos, at);
        c.patch(bytes, at);
        LogCapture log;
        EXPECT_FALSE(decode(bytes));
        // An empty pattern counts every print, so exactly one line must be logged.
        EXPECT_EQ(1, log.printsWith(""));
        EXPECT_TRUE(log.has(c.message)) << log.all();
    }
}

// Cuts and byte flips all over real files: the decode works or gives 0 with
// one logged line, and never reads outside the buffer (run under the address
// sanitizer).
TEST_F(JpegDecodeTest, CutAndFlippedFilesFailCleanly) {
    const struct {
        int width, height;
        const char* options;
    } files[] = {{37, 21, "-sample 2x2 -restart 1"}, {19, 30, "-sample 1x2 -optimize"}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.options);
        const std::vector<uint8_t> whole = makeJpeg(f.width, f.height, Noise, f.options);
        // The step is 1 + cut / 32: every length up to 32 bytes, then coarser. At cut 64 the step
        // is 3. The empty buffer is tried first.
        for (size_t cut = 0; cut < whole.size(); cut += 1 + cut / 32) {
            LogCapture log;
            int decoded = decode(std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
            // A success must log nothing and a failure exactly one line.
            EXPECT_EQ(decoded ? 0 : 1, log.printsWith("")) << cut;
        }
        // Each chosen byte is flipped four ways: the low bit, bit 4, the top bit, and all bits.
        for (size_t at = 0; at < whole.size(); at += 1 + at / 64)
            for (uint8_t flip : {0x01, 0x10, 0x80, 0xFF}) {
                std::vector<uint8_t> bytes = whole;
                bytes[at] ^= flip;
                LogCapture log;
                int decoded = decode(bytes);
                EXPECT_EQ(decoded ? 0 : 1, log.printsWith("")) << at;
            }
    }
}

} // namespace
