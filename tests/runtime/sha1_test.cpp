/*
 * Checks the SHA-1 hasher against known digests, with each message fed in many piece sizes, once
 * through the portable compression and once through the processor's SHA instructions. Each digest
 * follows the order Reset, Update in pieces, Final, then GetDigest, and GetDigest gives 0 before
 * Final. The parameterised fixture picks the compression path for each run and turns the hardware
 * choice back on afterwards. The last two tests cover refused digests and the misuses that end the
 * process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/sha1.h"
#include "runtime/vela-core.h"
#include "tests/support/log_capture.h"

namespace {

// Renders bytes as lowercase hex, two characters per byte; the three-byte pair buffer holds the
// two digits plus snprintf's terminator.
std::string hex(const uint8_t* bytes, size_t length) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < length; i++) {
        snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Owns one hasher from construction to destruction and converts to the raw handle, so a Context
// passes straight to the C calls.
struct Context {
    Sha1* sha = nullptr;
    Context() { Sha1_Create(&sha); }
    ~Context() { Sha1_Delete(&sha); }
    operator Sha1*() const { return sha; }

    std::string digest() {
        Sha1_Final(sha);
        uint8_t out[SHA1_DIGEST_SIZE];
        // The expectation fails the test whenever GetDigest refuses, for example when Final has
        // not run.
        EXPECT_EQ(Sha1_GetDigest(sha, out, sizeof out), 1);
        return hex(out, sizeof out);
    }
    // Hashes the message in pieces whose sizes cycle through `sizes`.
    std::string digestInPieces(const std::string& message, const std::vector<size_t>& sizes) {
        // Resetting first lets one Context serve many messages, including after an earlier Final.
        // sizes must not be empty and every entry must be above zero, since the index is taken
        // modulo its size and each piece must advance. An empty message makes no Update call at
        // all.
        Sha1_Reset(sha);
        size_t done = 0;
        for (size_t k = 0; done < message.size(); k++) {
            // The last piece is cut to what remains: 100 bytes in pieces of 64 give 64, then 36.
            size_t take = std::min(sizes[k % sizes.size()], message.size() - done);
            Sha1_Update(sha, message.data() + done, (int64_t)take);
            done += take;
        }
        return digest();
    }
};

struct Vector {
    const char* name;
    std::string message;
    const char* digest;
};

const std::vector<Vector>& vectors() {
    static const std::vector<Vector> table = {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "mnopqrsmnopqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
    };
    return table;
}

const std::string& millionA() {
    static const std::string text(1000000, 'a');
    return text;
}
const char MillionADigest[] = "34aa973cd4c4daa4f61eeb2bdbad27316534016f";

// Each test runs with the portable compression and, where the processor
// has them, with the SHA instructions.
class Sha1Path : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // A run that asks for hardware where there is none is skipped, not failed; the call below
        // returns the path actually chosen, 1 or 0.
        if (GetParam() && !Sha1_HasHardware())
            GTEST_SKIP() << "this processor has no SHA instructions";
        ASSERT_EQ(Sha1_UseHardware(GetParam()), GetParam() ? 1 : 0);
    }
    // Leaves the hardware choice on for the tests that follow, whatever this run chose.
    void TearDown() override { Sha1_UseHardware(1); }
};

} // namespace

TEST_P(Sha1Path, VectorsWithUpdatesOfEverySize) {
    Context sha;
    for (const Vector& v : vectors()) {
        // One piece longer than the message covers the single-call case. Sizes 1 to 130 then
        // spread the message over more than two 64-byte blocks, so pieces start at every offset
        // within a block.
        EXPECT_EQ(sha.digestInPieces(v.message, {v.message.size() + 1}), v.digest) << v.name;
        for (size_t size = 1; size <= 130; size++)
            ASSERT_EQ(sha.digestInPieces(v.message, {size}), v.digest)
                << v.name << " in pieces of " << size;
    }
}

TEST_P(Sha1Path, MillionA) {
    Context sha;
    EXPECT_EQ(sha.digestInPieces(millionA(), {millionA().size()}), MillionADigest);
    // Every piece size from 1 to 130 in turn, so that every size meets every
    // position within a block.
    std::vector<size_t> everySize;
    for (size_t size = 1; size <= 130; size++)
        everySize.push_back(size);
    EXPECT_EQ(sha.digestInPieces(millionA(), everySize), MillionADigest);
    // Sizes just below, at and just above the 64-byte block, twice the block plus two, and a large
    // 4096-byte piece.
    for (size_t size : {1, 63, 64, 65, 130, 4096})
        EXPECT_EQ(sha.digestInPieces(millionA(), {size}), MillionADigest) << size;
}

TEST_P(Sha1Path, LengthsAroundThePaddingBoundaries) {
    // Against the other compression: lengths where the length field just
    // fits or spills into an extra block.
    std::string message;
    // The bytes come from i * 37 + 11 cut to a char, so the message is not one repeated letter.
    for (int i = 0; i < 300; i++)
        message += (char)(i * 37 + 11);
    Context sha;
    // Lengths 0 to 300 cross, several times, the point 56 bytes into a block where the 8-byte
    // length field no longer fits and padding needs an extra block.
    for (size_t length = 0; length <= message.size(); length++) {
        std::string part = message.substr(0, length);
        std::string here = sha.digestInPieces(part, {7});
        // The other path hashes the same bytes in a single piece, and the tested path is restored
        // before the next length.
        Sha1_UseHardware(!GetParam());
        std::string other = sha.digestInPieces(part, {length + 1});
        Sha1_UseHardware(GetParam());
        ASSERT_EQ(here, other) << length;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Sha1Path, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Hardware" : "Portable";
                         });

TEST(Sha1, DigestOnlyAfterFinalAndIntoRoomEnough) {
    Context sha;
    uint8_t out[SHA1_DIGEST_SIZE] = {};
    {
        LogCapture capture(LogCapture::KeepOutputs);
        // Asking before Final returns 0 and writes the message captured here.
        EXPECT_EQ(Sha1_GetDigest(sha, out, sizeof out), 0);
        EXPECT_EQ(capture.all(), "SHA1 must be generated first!\n");
    }
    Sha1_Update(sha, "abc", 3);
    Sha1_Final(sha);
    // An output one byte short of the digest is refused.
    EXPECT_EQ(Sha1_GetDigest(sha, out, SHA1_DIGEST_SIZE - 1), 0);
    EXPECT_EQ(Sha1_GetDigest(sha, out, SHA1_DIGEST_SIZE), 1);
    EXPECT_EQ(hex(out, sizeof out), "a9993e364706816aba3e25717850c26c9cd0d89d");
    Sha1_Final(sha);
    EXPECT_EQ(sha.digest(), "a9993e364706816aba3e25717850c26c9cd0d89d")
        << "a second final changes nothing";
    // Reset clears the finished state, so GetDigest refuses again, and hashing nothing gives the
    // empty-message digest.
    Sha1_Reset(sha);
    EXPECT_EQ(Sha1_GetDigest(sha, out, sizeof out), 0);
    EXPECT_EQ(sha.digest(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1Death, MisuseIsFatal) {
    Context sha;
    // Each misuse ends the process with code 1 and a message naming it: a negative length, an
    // Update after Final without a Reset, and a null handle.
    EXPECT_EXIT(Sha1_Update(sha, "a", -1), testing::ExitedWithCode(1), "negative");
    Sha1_Final(sha);
    EXPECT_EXIT(Sha1_Update(sha, "a", 1), testing::ExitedWithCode(1), "must be reset");
    EXPECT_EXIT(Sha1_Update(nullptr, "a", 1), testing::ExitedWithCode(1), "Pointer is NULL");
}
