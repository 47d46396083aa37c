// The "Comp2" coder: round trips through the encoder and decoder, streams
// written bit by bit against the decoding rules, the adaptive tree's order
// through rebuilds, and damaged streams.
#include "skin/ffs-cmp2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/vela-core.h"
#include "skin/ffs-huff.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Seeds a Mersenne Twister so that each seed always yields the same bytes; each byte keeps only
// the low eight bits of one draw.
Bytes randomBytes(size_t length, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes data(length);
    for (uint8_t& byte : data)
        byte = (uint8_t)random();
    return data;
}

Bytes textBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// 0 when the decoder refuses; else the output.
int decode(const Bytes& encoded, Bytes* output) {
    // The decoder allocates the block and reports its size, so the helper copies it out and then
    // releases it with MEMORY_FREE using that same size; the copy must come first.
    uint8_t* block = nullptr;
    int64_t size = 0;
    if (!Comp2_DecodeBuffer(encoded.data(), (int64_t)encoded.size(), &block, &size)) return 0;
    output->assign(block, block + size);
    MEMORY_FREE(block, size);
    return 1;
}

// Encoding failure is recorded as a test failure but still returns whatever was written, so the
// caller's decode then fails visibly too.
Bytes encode(const Bytes& data) {
    Bytes encoded;
    EXPECT_TRUE(Comp2_Encode(data.data(), (int64_t)data.size(), &encoded));
    return encoded;
}

struct RoundTrip {
    const char* name;
    Bytes data;
};

// The cases sit on both sides of the 4096-byte ring: a short and a long input, a megabyte of
// random and of repetitive data, copies 2048 and 4095 bytes back, and data that begins with the
// stream's own tag.
TEST(Comp2, RoundTripsKeepEveryByte) {
    Bytes repetitive;
    while (repetitive.size() < (1u << 20))
        for (const char* word : {"<Button Name=\"Start\" X=\"12\"/>\n", "    ", "abcabcabd"})
            repetitive.insert(repetitive.end(), word, word + strlen(word));
    Bytes nearRing = randomBytes(2048, 7);
    // Appending the vector to itself reads from the range it grows; the 2048 bytes are the same
    // before and after, so the second half repeats the first exactly.
    nearRing.insert(nearRing.end(), nearRing.begin(), nearRing.end()); // a copy 2048 back
    Bytes farCopy = randomBytes(4095, 8);
    farCopy.insert(farCopy.end(), farCopy.begin(), farCopy.begin() + 100); // 4095 back
    const RoundTrip cases[] = {
        {"one byte", Bytes{0x41}},
        {"ten literals", textBytes("Drover 1.0")},
        {"spaces", Bytes(5000, ' ')},
        {"4095 random", randomBytes(4095, 1)},
        {"4096 random", randomBytes(4096, 2)},
        {"4097 random", randomBytes(4097, 3)},
        {"1 MiB random", randomBytes(1u << 20, 4)},
        {"1 MiB repetitive", repetitive},
        {"copy at half the ring", nearRing},
        {"copy at the ring's reach", farCopy},
        {"starts with the tag", textBytes("FFC@FFC@FFC@ and more")},
    };
    for (const RoundTrip& c : cases) {
        Bytes encoded = encode(c.data), decoded;
        ASSERT_TRUE(decode(encoded, &decoded)) << c.name;
        EXPECT_TRUE(decoded == c.data) << c.name;
    }
}

// A 13-byte cycle repeated to 20000 bytes must encode under 1000 bytes, while 100000 random bytes
// may grow by less than 2000.
TEST(Comp2, RepetitiveDataShrinksAndRandomDataBarelyGrows) {
    Bytes repetitive;
    for (int i = 0; i < 20000; i++)
        repetitive.push_back((uint8_t) "settings.xml "[i % 13]);
    EXPECT_LT(encode(repetitive).size(), repetitive.size() / 20);
    Bytes random = randomBytes(100000, 5);
    EXPECT_LT(encode(random).size(), random.size() + random.size() / 50);
}

// A writer of streams symbol by symbol, for streams the encoder would not
// make.
class StreamWriter {
  public:
    // The 8-byte header is the tag followed by the bitwise complement of the declared size, least
    // significant byte first; the decoder checks this before any symbol.
    explicit StreamWriter(uint32_t declaredSize) {
        const char tag[] = "FFC@";
        bytes.assign(tag, tag + 4);
        for (int i = 0; i < 4; i++)
            bytes.push_back((uint8_t)(~declaredSize >> (8 * i)));
        HuffTree_Start(&tree);
    }
    // Each symbol is written as its current path through the adaptive tree, and the tree is then
    // updated exactly as the decoder will update its own, so both stay in step.
    void symbol(int value) {
        uint8_t path[COMP2_NODES];
        int count = HuffTree_Code(&tree, value, path, COMP2_NODES);
        ASSERT_GT(count, 0);
        for (int i = 0; i < count; i++)
            bit(path[i]);
        HuffTree_Update(&tree, value);
    }
    // The length goes through the tree shifted by 252. The position is split: its bits above the
    // low six are coded by Comp2_PositionCode, and the low six follow raw, most significant first;
    // for 1023 that is the code for 15, then 111111.
    void match(int length, int position) {
        symbol(length + 252);
        uint32_t code;
        int codeBits;
        Comp2_PositionCode(position >> 6, &code, &codeBits);
        for (int i = codeBits - 1; i >= 0; i--)
            bit((code >> i) & 1);
        for (int i = 5; i >= 0; i--)
            bit((position >> i) & 1);
    }
    // Pads the last byte with zero bits so that the stream ends on a byte boundary.
    Bytes finish() {
        while (used != 0)
            bit(0);
        return bytes;
    }

  private:
    // Bits fill each byte from its top bit down; `used` counts the bits already in the last byte,
    // and a fresh byte is appended whenever it is 0.
    void bit(int value) {
        if (used == 0) bytes.push_back(0);
        if (value) bytes.back() |= (uint8_t)(0x80 >> used);
        used = (used + 1) % 8;
    }
    Bytes bytes;
    HuffTree tree;
    int used = 0;
};

TEST(Comp2, LiteralsOnlyStreamDecodesToItsText) {
    const std::string text = "0123456789";
    StreamWriter writer((uint32_t)text.size());
    for (char c : text)
        writer.symbol((uint8_t)c);
    Bytes decoded;
    ASSERT_TRUE(decode(writer.finish(), &decoded));
    EXPECT_EQ(text, std::string(decoded.begin(), decoded.end()));
}

// With nothing written yet, the ring holds only its initial spaces, so a copy of 8 from any
// position yields 8 spaces.
TEST(Comp2, MatchBeforeAnyOutputCopiesSpaces) {
    StreamWriter writer(8);
    writer.match(8, 100);
    Bytes decoded;
    ASSERT_TRUE(decode(writer.finish(), &decoded));
    EXPECT_EQ("        ", std::string(decoded.begin(), decoded.end()));
}

// The source of a copy is (r - p - 1) modulo the ring: after 64 literals
// the ring holds them from 4036 on (wrapping at 4096), spaces before.
TEST(Comp2, MatchPositionsCountBackFromTheWritePosition) {
    const int positions[] = {0, 1, 5, 63, 64, 65, 127, 128, 1023, 1024, 2047, 2048, 3000, 4095};
    for (int position : positions) {
        std::vector<uint8_t> ring(COMP2_RING, ' ');
        // The write position starts this far before the ring's end, so the 64 literals wrap around
        // to the front; after them r is 4.
        int r = COMP2_RING - COMP2_LONGEST;
        Bytes expected;
        StreamWriter writer(64 + 4);
        for (int i = 0; i < 64; i++) {
            writer.symbol('a' + i % 26);
            ring[r] = (uint8_t)('a' + i % 26);
            r = (r + 1) % COMP2_RING;
            expected.push_back((uint8_t)('a' + i % 26));
        }
        // The expected bytes are rebuilt by copying through the ring one byte at a time, so
        // overlapping copies see bytes written earlier in the same copy; with position 0 the
        // source is the last literal, 'l', and the result is "llll".
        writer.match(4, position);
        // Adding the ring size before the second modulo keeps the index non-negative: with r at 4
        // and position 5 the raw value is -2, which becomes 4094, inside the literals.
        int from = ((r - position - 1) % COMP2_RING + COMP2_RING) % COMP2_RING;
        for (int k = 0; k < 4; k++) {
            uint8_t byte = ring[(from + k) % COMP2_RING];
            ring[r] = byte;
            r = (r + 1) % COMP2_RING;
            expected.push_back(byte);
        }
        Bytes decoded;
        ASSERT_TRUE(decode(writer.finish(), &decoded)) << position;
        EXPECT_TRUE(decoded == expected) << position;
    }
}

// Every symbol's code leads back to it from the root, and the frequencies
// stay in order, across many rebuilds.
TEST(Comp2, TreeKeepsItsOrderThroughRebuilds) {
    HuffTree tree;
    HuffTree_Start(&tree);
    std::mt19937 random(11);
    for (int round = 0; round < 200000; round++) {
        // Fifteen draws in sixteen pick one of eight symbols, so their counts soon reach the limit
        // and force rebuilds; the rest spread over every symbol so that all leaves move.
        int symbol = (int)(random() % 16 == 0 ? random() % COMP2_SYMBOLS : random() % 8);
        HuffTree_Update(&tree, symbol);
        // The check runs every 50000 updates, four times in all.
        if (round % 50000 != 49999) continue;
        for (int node = 0; node + 1 < COMP2_NODES; node++)
            ASSERT_LE(tree.Frequency[node], tree.Frequency[node + 1]) << node;
        ASSERT_LE(tree.Frequency[COMP2_ROOT], (uint32_t)COMP2_FREQUENCY_LIMIT);
        for (int s = 0; s < COMP2_SYMBOLS; s++) {
            uint8_t path[COMP2_NODES];
            int count = HuffTree_Code(&tree, s, path, COMP2_NODES);
            ASSERT_GT(count, 0);
            // Leaves are stored in Child as the symbol plus COMP2_NODES, so following the path
            // from the root's child must end at exactly that value.
            int node = tree.Child[COMP2_ROOT];
            for (int i = 0; i < count; i++)
                node = tree.Child[node + path[i]];
            ASSERT_EQ(s + COMP2_NODES, node);
        }
    }
}

TEST(Comp2, RefusesHeadersItCannotTrust) {
    LogCapture log;
    const Bytes good = encode(textBytes("a short text for a short stream"));
    // Cutting at 7 keeps the tag and only three of the four size bytes.
    auto cut = [&](size_t length) { return Bytes(good.begin(), good.begin() + (long)length); };
    // Writes a new declared size in the same complemented form the encoder uses, leaving the
    // stream itself unchanged.
    auto declaring = [&](uint32_t size) {
        Bytes damaged = good;
        for (int i = 0; i < 4; i++)
            damaged[4 + i] = (uint8_t)(~size >> (8 * i));
        return damaged;
    };
    Bytes otherTag = good;
    otherTag[3] = '!';
    const struct {
        const char* name;
        Bytes data;
    } cases[] = {
        {"no data", cut(0)},
        {"tag only", cut(4)},
        {"header cut", cut(7)},
        {"other tag", otherTag},
        {"declared 0", declaring(0)},
        {"declared above the cap", declaring((uint32_t)COMP2_MAX_SIZE + 1)},
    };
    for (const auto& c : cases) {
        Bytes decoded;
        EXPECT_FALSE(decode(c.data, &decoded)) << c.name;
    }
    // At least one of the declared-size cases has to be refused with this message rather than for
    // some other reason.
    EXPECT_TRUE(log.has("Comp2: declared size"));
}

TEST(Comp2, DecodeNeedsTheDeclaredSize) {
    LogCapture log;
    Bytes data = textBytes("twelve bytes"), output(12);
    Bytes encoded = encode(data);
    void* state = nullptr;
    Comp2_Create(&state);
    // A buffer one byte smaller than the twelve declared bytes is refused, not filled partway.
    EXPECT_FALSE(Comp2_Decode(state, encoded.data(), (int64_t)encoded.size(), output.data(), 11));
    EXPECT_TRUE(Comp2_Decode(state, encoded.data(), (int64_t)encoded.size(), output.data(), 12));
    EXPECT_TRUE(output == data);
    // The state is reset for each entry.
    EXPECT_TRUE(Comp2_Decode(state, encoded.data(), (int64_t)encoded.size(), output.data(), 12));
    EXPECT_TRUE(output == data);
    Comp2_Destroy(&state);
    EXPECT_EQ(nullptr, state);
}

TEST(Comp2, CutStreamsFail) {
    LogCapture log;
    // The 2000 repeated bytes make sure the stream contains matches as well as literals before it
    // is cut.
    Bytes data = randomBytes(3000, 9);
    data.insert(data.end(), data.begin(), data.begin() + 2000);
    Bytes encoded = encode(data);
    // Cutting at 9 leaves the header and one byte of stream; the other cuts stop partway through,
    // or one byte before the end.
    for (size_t cut : {(size_t)9, encoded.size() / 3, encoded.size() / 2, encoded.size() - 1}) {
        Bytes damaged(encoded.begin(), encoded.begin() + (long)cut), decoded;
        EXPECT_FALSE(decode(damaged, &decoded)) << cut;
    }
    EXPECT_TRUE(log.has("Comp2: stream ends after"));
}

// Flipped bits may still decode to something of the declared size; never
// more, and never a read or write out of bounds (the sanitizer build checks).
TEST(Comp2, FlippedAndRandomStreamsStayInBounds) {
    LogCapture log;
    Bytes data = textBytes(std::string(3000, 'x') + "<Skin><Dialog Name=\"Main\"/></Skin>");
    Bytes encoded = encode(data);
    std::mt19937 random(13);
    for (int round = 0; round < 300; round++) {
        Bytes damaged = encoded, decoded;
        // Flips fall only after the 8-byte header, so the declared size stays that of the data and
        // any successful decode must match it in length.
        size_t at = 8 + random() % (damaged.size() - 8);
        damaged[at] ^= (uint8_t)(1 << (random() % 8));
        if (decode(damaged, &decoded)) {
            EXPECT_EQ(data.size(), decoded.size());
        }
    }
    for (int round = 0; round < 300; round++) {
        Bytes noise = randomBytes(8 + random() % 200, (uint32_t)round);
        // The noise gets a valid tag and a declared size from 1 to 5000, so the decoder must work
        // through the random body rather than reject the header.
        uint32_t declared = 1 + random() % 5000;
        memcpy(noise.data(), "FFC@", 4);
        for (int i = 0; i < 4; i++)
            noise[4 + i] = (uint8_t)(~declared >> (8 * i));
        Bytes decoded;
        if (decode(noise, &decoded)) {
            EXPECT_EQ(declared, decoded.size());
        }
    }
}

} // namespace
