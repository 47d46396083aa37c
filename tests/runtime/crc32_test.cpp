/*
 * Checks the CRC-32 helpers against fixed expected checksums. Crc32_Buffer hashes raw bytes.
 * Crc32_String hashes a C string exactly when its flag is 1, or with lowercase ASCII letters
 * raised to capitals when it is 0. Crc32_Continue extends a running checksum over more bytes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/crc32.h"
#include "runtime/vela-core.h"

TEST(Crc32, CheckValuesOfBuffers) {
    const struct {
        const char* text;
        uint32_t crc;
    } cases[] = {
        {"123456789", 0xCBF43926},
        {"", 0},
        {"a", 0xE8B7BE43},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Crc32_Buffer(c.text, (int64_t)strlen(c.text)), c.crc) << c.text;
        // Starts at 1 so a value left unwritten fails even for the empty string, whose checksum is
        // 0.
        uint32_t value = 1;
        EXPECT_EQ(Crc32_String(c.text, 1, &value), 1);
        EXPECT_EQ(value, c.crc) << c.text;
    }
    const uint8_t zeros[4] = {};
    EXPECT_EQ(Crc32_Buffer(zeros, 4), 0x2144DF1Cu);
}

TEST(Crc32, StringWithoutCaseHashesTheCapitals) {
    const struct {
        const char* a;
        const char* b;
    } alike[] = {{"Movie.AVI", "movie.avi"}, {"abc", "ABC"}, {"a-z_[]{}", "A-Z_[]{}"}};
    for (const auto& pair : alike) {
        uint32_t a = 0, b = 0, upper = 0, exactA = 0;
        Crc32_String(pair.a, 0, &a);
        Crc32_String(pair.b, 0, &b);
        EXPECT_EQ(a, b) << pair.a << " " << pair.b;
        std::string capitals = pair.a;
        // Only a-z move by 32; a fold that also moved '{' would turn it into '[' and break this
        // match.
        for (char& c : capitals)
            if (c >= 'a' && c <= 'z') c = (char)(c - 32);
        upper = Crc32_Buffer(capitals.data(), (int64_t)capitals.size());
        EXPECT_EQ(a, upper);
        Crc32_String(pair.a, 1, &exactA);
        EXPECT_EQ(exactA, Crc32_Buffer(pair.a, (int64_t)strlen(pair.a)));
    }
    // Only ASCII letters change: bytes above 127 and the brackets next to
    // the letters stay what they are.
    uint32_t high = 0, braces = 0;
    Crc32_String("\xE4{", 0, &high);
    EXPECT_EQ(high, Crc32_Buffer("\xE4{", 2));
    // ` and @ sit just below a and A, probing the edges of the letter ranges.
    Crc32_String("`@", 0, &braces);
    EXPECT_EQ(braces, Crc32_Buffer("`@", 2));
    uint32_t empty = 1;
    Crc32_String("", 0, &empty);
    EXPECT_EQ(empty, 0u);
}

TEST(Crc32, ContinuingOverPiecesGivesTheWholeChecksum) {
    const char text[] = "The quick brown fox jumps over the lazy dog";
    const int64_t length = (int64_t)strlen(text);
    // Cuts at 0 and at the full length make one piece empty, which must not change the result.
    for (int64_t cut : {(int64_t)0, (int64_t)1, (int64_t)9, length - 1, length}) {
        uint32_t crc = Crc32_Continue(Crc32_Buffer(text, cut), text + cut, length - cut);
        EXPECT_EQ(0x414FA339u, crc) << cut;
    }
    EXPECT_EQ(0xCBF43926u, Crc32_Continue(0, "123456789", 9));
}
