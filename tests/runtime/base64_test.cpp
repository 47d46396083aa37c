/*
 * Checks Base64 encoding and decoding against the table's pairs and a round trip of every byte
 * value, then the two size functions, how each side stops short in a buffer that is too small, and
 * the refusal of malformed text. The encode and decode helpers size a '#'-filled buffer from
 * Base64_EncodedSize or Base64_DecodedSize with 10 bytes to spare. They then check that the
 * reported length counts the terminator, or that it points at a zero byte.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base64.h"
#include "runtime/vela-core.h"

namespace {

const struct {
    const char* bytes;
    const char* text;
} Rfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"abc", "YWJj"},
};

std::string encode(const std::string& bytes) {
    int size = 0, length = -1;
    Base64_EncodedSize((int)bytes.size(), &size);
    std::vector<char> buffer((size_t)size + 10, '#');
    EXPECT_EQ(
        Base64_Encode(bytes.data(), (int)bytes.size(), buffer.data(), (int)buffer.size(), &length),
        1);
    std::string text = buffer.data();
    EXPECT_EQ(length, (int)text.size() + 1) << "the length counts the terminator";
    return text;
}

std::string decode(const std::string& text, int* result) {
    int size = 0, length = -1;
    Base64_DecodedSize((int)text.size(), &size);
    // The 10 spare bytes matter here: 8 characters have a decoded size of 6, yet decoding them
    // reports success only with 11 bytes of room.
    std::vector<char> buffer((size_t)size + 10, '#');
    *result = Base64_Decode(text.c_str(), buffer.data(), (int)buffer.size(), &length);
    EXPECT_EQ(buffer[(size_t)length], 0) << "zero-terminated";
    return std::string(buffer.data(), (size_t)length);
}

} // namespace

TEST(Base64, PublishedVectorsBothWays) {
    for (const auto& v : Rfc4648) {
        EXPECT_EQ(encode(v.bytes), v.text);
        int result = 0;
        EXPECT_EQ(decode(v.text, &result), v.bytes);
        EXPECT_EQ(result, 1) << v.text;
    }
}

// Lengths go from 0 to 8 one at a time, then grow by 1 + length / 8 (10, 12, 14, 16, 19 and so on)
// while they stay at most 256. Each part is the tail of the 256 byte values.
TEST(Base64, EveryByteValueRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 256; i++)
        bytes += (char)i;
    for (size_t length = 0; length <= bytes.size(); length += 1 + length / 8) {
        std::string part = bytes.substr(bytes.size() - length);
        int result = 0;
        EXPECT_EQ(decode(encode(part), &result), part) << length;
        EXPECT_EQ(result, 1);
    }
}

// The encoded size is (n / 3 + 1) * 4, so 8 gives 12 and 9 gives 16. The decoded size is n / 4 *
// 3, so fewer than 4 characters give 0 and 9 characters give 6.
TEST(Base64, Sizes) {
    const struct {
        int input, encoded, decoded;
    } cases[] = {{0, 4, 0}, {1, 4, 0}, {2, 4, 0}, {3, 8, 0}, {4, 8, 3}, {8, 12, 6}, {9, 16, 6}};
    for (const auto& c : cases) {
        int encoded = -1, decoded = -1;
        Base64_EncodedSize(c.input, &encoded);
        Base64_DecodedSize(c.input, &decoded);
        EXPECT_EQ(encoded, c.encoded) << c.input;
        EXPECT_EQ(decoded, c.decoded) << c.input;
    }
}

TEST(Base64, EncodingIntoASmallBufferKeepsWholeGroups) {
    // "foobar" needs 8 characters and the terminator. A group is written
    // only while more than 4 bytes remain after the write position.
    const struct {
        int size, result;
        const char* text;
        int length;
    } cases[] = {{0, 0, nullptr, 0},    {1, 0, "", 1},     {4, 0, "", 1},
                 {5, 0, "Zm9v", 5},     {8, 0, "Zm9v", 5}, {9, 1, "Zm9vYmFy", 9},
                 {18, 1, "Zm9vYmFy", 9}};
    // Size 8: after Zm9v, 4 bytes remain, which is not more than 4, so only the terminator
    // follows. Size 9 leaves 5, fits the second group and puts the terminator at 8, for a length
    // of 9. Size 0 writes nothing and reports a length of 0.
    for (const auto& c : cases) {
        char buffer[32];
        memset(buffer, '#', sizeof buffer);
        int length = -1;
        EXPECT_EQ(Base64_Encode("foobar", 6, buffer, c.size, &length), c.result) << c.size;
        EXPECT_EQ(length, c.length) << c.size;
        if (c.text) {
            EXPECT_STREQ(buffer, c.text) << c.size;
        }
        EXPECT_EQ(buffer[c.size], '#') << "nothing written past the buffer, size " << c.size;
    }
}

// A 3-byte group is decoded only while more than 4 bytes remain, and success needs more than 4
// left after the last group: 6 bytes plus 5 gives 11. So sizes 8 and 10 receive all six bytes yet
// still report 0.
TEST(Base64, DecodingStopsFourBytesBeforeTheEnd) {
    const struct {
        int size, result;
        const char* bytes;
    } cases[] = {{0, 0, ""},       {4, 0, ""},        {5, 0, "foo"},    {7, 0, "foo"},
                 {8, 0, "foobar"}, {10, 0, "foobar"}, {11, 1, "foobar"}};
    for (const auto& c : cases) {
        char buffer[32];
        memset(buffer, '#', sizeof buffer);
        int length = -1;
        EXPECT_EQ(Base64_Decode("Zm9vYmFy", buffer, c.size, &length), c.result) << c.size;
        if (c.size > 0) {
            EXPECT_EQ(std::string(buffer, (size_t)length), c.bytes) << c.size;
        }
        EXPECT_EQ(buffer[c.size], '#') << "nothing written past the buffer, size " << c.size;
    }
}

// Each text fails for its own reason: a space, a character outside the alphabet, a newline, a
// length that is not a multiple of 4, padding in the middle, too much padding, padding first, a
// character after padding, or non-ASCII bytes. Whatever was decoded before the fault is at most 6
// bytes and stays terminated.
TEST(Base64, InvalidTextIsRefused) {
    const char* invalid[] = {"Zm9v Zg==",       "Zm9-", "Zm9vYmFy\n", "Zm9",  "Zm9vY",
                             "Zg==Zg==",        "Z===", "====",       "=Zg=", "Zg=a",
                             "Zm9v\xC3\xA4Zg=="};
    for (const char* text : invalid) {
        char buffer[64];
        int length = -1;
        EXPECT_EQ(Base64_Decode(text, buffer, sizeof buffer, &length), 0) << text;
        EXPECT_LE(length, 6);
        EXPECT_EQ(buffer[length], 0);
    }
}
