/*
 * Tests the Rc4 cipher. Rc4_SetKey stores the key, and Rc4_Crypt changes a buffer in place with
 * the keystream, keeping its state between calls. Splitting the data into pieces must therefore
 * give the same bytes as one call. Bad key lengths and a negative data length end the process with
 * code 1.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/rc4.h"
#include "runtime/vela-core.h"

namespace {

// Reads two hex digits per byte; a lone final digit is ignored because the loop needs both
// characters.
std::vector<uint8_t> fromHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back((uint8_t)std::stoul(text.substr(i, 2), nullptr, 16));
    return bytes;
}

struct Cipher {
    Rc4* rc4 = nullptr;
    explicit Cipher(const std::vector<uint8_t>& key) {
        Rc4_Create(&rc4);
        Rc4_SetKey(rc4, key.data(), (int)key.size());
    }
    ~Cipher() { Rc4_Delete(&rc4); }
    operator Rc4*() const { return rc4; }
};

// Keystream of `length` bytes, produced in pieces of `piece` bytes.
std::vector<uint8_t> keystream(const std::vector<uint8_t>& key, size_t length, size_t piece) {
    // The buffer starts as zeros, so after Crypt it holds the keystream itself.
    Cipher cipher(key);
    std::vector<uint8_t> stream(length, 0);
    // The last piece is shortened to what remains: 4112 bytes in pieces of 7 is 587 full pieces
    // and one of 3.
    for (size_t done = 0; done < length; done += piece)
        Rc4_Crypt(cipher, stream.data() + done, (int64_t)std::min(piece, length - done));
    return stream;
}

} // namespace

// Each window is checked in pieces of 1, of 7, and as one call of 4112 bytes, which covers the
// highest offset, 4096, plus 16 bytes.
TEST(Rc4, PublishedKeystreams) {
    const struct {
        const char* key;
        size_t offset;
        const char* bytes;
    } cases[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {"0102030405", 1536, "d8729db41882259bee4f825325f5a130"},
        {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
        {"01020304050607", 0, "293f02d47f37c9b633f2af5285feb46b"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
        {"ebb46227c6cc8b37641910833222772a", 0, "720c94b63edf44e131d950ca211a5a30"},
        {"ebb46227c6cc8b37641910833222772a", 1536, "1175da6ee756de46a53e2b075660b770"},
        {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0,
         "eaa6bd25880bf93d3f5d1e4ca2611d91"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> expected = fromHex(c.bytes);
        for (size_t piece : {1, 7, 4112}) {
            std::vector<uint8_t> stream = keystream(fromHex(c.key), 4112, piece);
            std::vector<uint8_t> window(stream.begin() + (long)c.offset,
                                        stream.begin() + (long)(c.offset + expected.size()));
            EXPECT_EQ(window, expected) << c.key << " at " << c.offset << " in pieces of " << piece;
        }
    }
}

// Two ciphers with the same key produce the same stream, so the receiver undoes the sender's
// single call even when it works in two calls, of 10 bytes and the rest.
TEST(Rc4, TheSameCallDecrypts) {
    const std::vector<uint8_t> key = fromHex("0011223344556677");
    std::string text = "the quick brown fox jumps over the lazy dog";
    std::string buffer = text;
    Cipher sender(key), receiver(key);
    Rc4_Crypt(sender, buffer.data(), (int64_t)buffer.size());
    EXPECT_NE(buffer, text);
    Rc4_Crypt(receiver, buffer.data(), 10);
    Rc4_Crypt(receiver, buffer.data() + 10, (int64_t)buffer.size() - 10);
    EXPECT_EQ(buffer, text);
}

// A key of RC4_MAX_KEY bytes is stored whole, and KeyLength reports its length.
TEST(Rc4, LongestKeyIsAccepted) {
    std::vector<uint8_t> key(RC4_MAX_KEY);
    for (size_t i = 0; i < key.size(); i++)
        key[i] = (uint8_t)(i * 7 + 1);
    Cipher cipher(key);
    EXPECT_EQ(cipher.rc4->KeyLength, RC4_MAX_KEY);
    EXPECT_EQ(std::vector<uint8_t>(cipher.rc4->Key, cipher.rc4->Key + RC4_MAX_KEY), key);
}

// A key length of 256, a key length of 0 and a negative data length each end a child process with
// code 1.
TEST(Rc4Death, KeyLengthOutsideOneTo255) {
    Rc4* rc4 = nullptr;
    Rc4_Create(&rc4);
    uint8_t key[256] = {1};
    EXPECT_EXIT(Rc4_SetKey(rc4, key, 256), testing::ExitedWithCode(1),
                "Key length too long \\(256 > 256\\)");
    EXPECT_EXIT(Rc4_SetKey(rc4, key, 0), testing::ExitedWithCode(1), "Key length too short");
    EXPECT_EXIT(Rc4_Crypt(rc4, key, -1), testing::ExitedWithCode(1), "negative");
    Rc4_Delete(&rc4);
}
