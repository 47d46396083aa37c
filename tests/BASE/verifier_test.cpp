#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "BASE/content.h"
#include "BASE/verifier.h"
#include "runtime/sha1.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"
#include "tests/BASE/peer_engine.h"

namespace {

std::vector<uint8_t> digestOf(const std::vector<uint8_t>& bytes) {
    Sha1* sha = nullptr;
    Sha1_Create(&sha);
    Sha1_Update(sha, bytes.data(), (int64_t)bytes.size());
    Sha1_Final(sha);
    std::vector<uint8_t> digest(20);
    Sha1_GetDigest(sha, digest.data(), 20);
    Sha1_Delete(&sha);
    return digest;
}

uint8_t* copyOf(const std::vector<uint8_t>& bytes) {
    uint8_t* copy = (uint8_t*)MEMORY_ALLOC((int64_t)bytes.size());
    memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

// Pieces are hashed on the worker, matched or not, and come back with the
// part and serial they were given; a wake follows each.
TEST(Verifier, HashesOnItsThreadAndReportsWhoDeliveredEachPiece) {
    Verifier* verifier = nullptr;
    ASSERT_EQ(Verifier_Create(&verifier, 1), 1);
    std::atomic<int> wakes{0};
    Verifier_SetWake(
        verifier, [](void* count) { (*(std::atomic<int>*)count)++; }, &wakes);
    std::vector<uint8_t> good(65536, 7), bad(65536, 8);
    std::vector<uint8_t> expected = digestOf(good);
    ASSERT_EQ(Verifier_Submit(verifier, 3, copyOf(good), 65536, expected.data(), 1, 41), 1);
    ASSERT_EQ(Verifier_Submit(verifier, 4, copyOf(bad), 65536, expected.data(), 2, 42), 1);
    ASSERT_EQ(Verifier_WaitIdle(verifier), 1);
    int pending = -1;
    Verifier_GetPending(verifier, &pending);
    EXPECT_EQ(pending, 2) << "outcomes wait to be collected";
    VerifierOutcome outcomes[4];
    int count = 0;
    ASSERT_EQ(Verifier_Collect(verifier, outcomes, 4, &count), 1);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(outcomes[0].Index, 3);
    EXPECT_EQ(outcomes[0].Matched, 1);
    EXPECT_EQ(outcomes[0].Kind, 1);
    EXPECT_EQ(outcomes[0].Serial, 41u);
    EXPECT_EQ(outcomes[1].Index, 4);
    EXPECT_EQ(outcomes[1].Matched, 0);
    EXPECT_EQ(outcomes[1].Serial, 42u);
    // Each wake follows its outcome, possibly after WaitIdle has returned.
    for (int i = 0; i < 2000 && wakes.load() < 2; i++)
        Thread_Sleep(1);
    EXPECT_EQ(wakes.load(), 2);
    Verifier_Destroy(&verifier);
    EXPECT_EQ(verifier, nullptr);
}

// The bytes waiting are bounded: past the limit Submit refuses and the
// caller keeps the copy (one piece always fits, whatever its size).
TEST(Verifier, RefusesPastItsLimitAndDropsQueuedPiecesAtTheEnd) {
    Verifier* verifier = nullptr;
    Verifier_Create(&verifier, 1);
    Verifier_SetLimit(verifier, 1000);
    std::vector<uint8_t> big(1 << 20, 1);
    std::vector<uint8_t> expected = digestOf(big);
    int accepted = 0, refused = 0;
    for (int i = 0; i < 50; i++) {
        uint8_t* copy = copyOf(big);
        if (Verifier_Submit(verifier, i, copy, (int64_t)big.size(), expected.data(), 1, 0)) {
            accepted++;
        } else {
            refused++;
            MEMORY_FREE(copy, (int64_t)big.size());
        }
    }
    EXPECT_GE(accepted, 1);
    EXPECT_GT(refused, 0);
    Verifier_Destroy(&verifier); // queued copies are freed, not leaked
}

// A single-file torrent of `size` bytes and an engine, driven pass by pass,
// that downloads it into an empty folder.
struct DownloadCase {
    fixture::TempFolder folder;
    fixture::TorrentSpec spec;
    std::unique_ptr<peers::TestEngine> engine;
    DownloadCase(const char* name, int pieceLength, int64_t size) {
        spec.name = name;
        spec.single = true;
        spec.pieceLength = pieceLength;
        spec.files = {{{name}, size}};
        std::string torrent = folder / (std::string(name) + ".torrent");
        writeFile(torrent, fixture::encode(spec));
        std::string save = folder.folder() + "save/";
        std::filesystem::create_directories(save);
        engine = std::make_unique<peers::TestEngine>(torrent, save);
        engine->startManual();
    }
    Content* content() { return Base_GetContent(engine->base); }
};

// A torrent stopped while its last pieces are being checked still counts
// them: the stopped engine waits for every outcome.
TEST(Verifier, StoppingDuringAPendingCheckLosesNothing) {
    DownloadCase download("pending.bin", 1 << 20, 8 << 20);
    fixture::TorrentSpec& spec = download.spec;
    peers::TestEngine& engine = *download.engine;
    Content* content = download.content();
    std::vector<uint8_t> data = spec.content();
    for (int piece = 0; piece < 8; piece++) {
        for (int offset = 0; offset < spec.pieceLength; offset += 16384)
            ASSERT_EQ(Content_WriteBlock(content,
                                         data.data() + (size_t)piece * spec.pieceLength + offset,
                                         piece, offset, 16384),
                      1);
        ASSERT_EQ(Content_SubmitPiece(content, piece, BASE_PART_SWARM, 0), 1);
    }
    EXPECT_EQ(engine.complete(), 0) << "nothing counts before its check settles";
    ASSERT_EQ(Base_SetRunning(engine.base, 0), 1);
    ASSERT_EQ(Base_Process(engine.base), 1);
    EXPECT_EQ(Content_IsVerifying(content), 0);
    EXPECT_EQ(engine.complete(), 1);
}

} // namespace

namespace {

// A piece whose blocks come from two connections (the end game asks for
// blocks twice) is checked only once its last slice is written, whichever
// connection submits it first.
TEST(Verifier, APieceIsCheckedOnlyOnceEverySliceIsWritten) {
    DownloadCase download("halves.bin", 65536, 65536);
    peers::TestEngine& engine = *download.engine;
    Content* content = download.content();
    std::vector<uint8_t> data = download.spec.content();
    for (int offset : {0, 16384, 49152})
        ASSERT_EQ(Content_WriteBlock(content, data.data() + offset, 0, offset, 16384), 1);
    ASSERT_EQ(Content_SubmitPiece(content, 0, BASE_PART_SWARM, 0), 1);
    EXPECT_EQ(Content_IsVerifying(content), 0) << "one slice is still on its way";
    ASSERT_EQ(Content_WriteBlock(content, data.data() + 32768, 0, 32768, 16384), 1);
    ASSERT_EQ(Content_SubmitPiece(content, 0, BASE_PART_SWARM, 0), 1);
    ASSERT_EQ(Base_SetRunning(engine.base, 0), 1);
    ASSERT_EQ(Base_Process(engine.base), 1);
    int failures = -1;
    Content_GetFailures(content, &failures);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(engine.complete(), 1);
}

} // namespace
