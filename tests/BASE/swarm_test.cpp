/*
 * Runs one seed engine and one leech engine against each other on the same machine for every
 * TransferCase, then checks that the leecher ends with the exact content. Each case builds a
 * torrent from specFor, writes the seed's files from the same TorrentSpec, starts both engines and
 * hands the leecher the seed's port. Both engines stop before the leech folder is compared byte
 * for byte and the leecher's swarm totals are read, so no transfer is still writing while they are
 * checked.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/BASE/peer_engine.h"

namespace {

using fixture::TorrentSpec;

struct TransferCase {
    const char* name;
    bool multiFile;
    int fast;
    int flows; // outgoing flows; 0: the engine's ("Munge" first)
};

class SwarmTransferTest : public testing::TestWithParam<TransferCase> {};

// The single file is 2*1048576+12345 bytes: 32 full 65536-byte pieces and a 12345-byte last one.
// The three files total 1077778 bytes, so the one-byte file lies inside a piece it shares with its
// neighbours.
TorrentSpec specFor(bool multiFile) {
    TorrentSpec spec;
    spec.pieceLength = 65536;
    spec.seed = 7;
    if (multiFile) {
        spec.name = "album";
        spec.files = {
            {{"one.bin"}, 300000}, {{"sub", "two.bin"}, 1}, {{"sub", "three.bin"}, 777777}};
    } else {
        spec.name = "movie.bin";
        spec.single = true;
        spec.files = {{{"movie.bin"}, 2 * 1048576 + 12345}};
    }
    return spec;
}

TEST_P(SwarmTransferTest, LeecherGetsEveryByteFromSeed) {
    const TransferCase& c = GetParam();
    fixture::TempFolder folder;
    TorrentSpec spec = specFor(c.multiFile);
    std::string torrent = folder / "test.torrent";
    writeFile(torrent, fixture::encode(spec));
    std::string seedFolder = folder.folder() + "seed/", leechFolder = folder.folder() + "leech/";
    // Single-file content lies directly in the folder, multi-file content in a subfolder named
    // after the torrent; the comparison below uses the same layout.
    fixture::writeContent(spec, spec.single ? seedFolder : seedFolder + spec.name + "/");
    std::filesystem::create_directories(leechFolder);

    peers::EngineOptions options;
    options.fast = c.fast;
    options.outgoingFlows = c.flows;
    peers::TestEngine seed(torrent, seedFolder, options);
    peers::TestEngine leech(torrent, leechFolder, options);
    ASSERT_EQ(seed.complete(), 1);
    ASSERT_EQ(leech.complete(), 0);
    seed.start();
    leech.start();
    int port = seed.port();
    ASSERT_GT(port, 0);
    leech.addPeer(port);
    // The leecher gets up to 60 seconds; on timeout the assertion ends the test.
    ASSERT_EQ(leech.waitComplete(60), 1);
    leech.stop();
    seed.stop();
    EXPECT_EQ(
        fixture::contentMismatch(spec, spec.single ? leechFolder : leechFolder + spec.name + "/"),
        "");
    uint64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
    // The confirmed bytes must equal the whole content, and no piece may have been corrupt.
    BitBase_GetTotals(leech.swarm, &read, &sent, &confirmed, &corrupt, &discarded);
    EXPECT_EQ(confirmed, (uint64_t)spec.total());
    EXPECT_EQ(corrupt, 0u);
}

INSTANTIATE_TEST_SUITE_P(Torrents, SwarmTransferTest,
                         testing::Values(TransferCase{"SingleFileFast", false, 1, 0},
                                         TransferCase{"SingleFilePlain", false, 0, 0},
                                         TransferCase{"MultiFileFast", true, 1, 0},
                                         TransferCase{"MultiFilePlain", true, 0, 0},
                                         TransferCase{"EncryptedStream", false, 1, 8},
                                         TransferCase{"KeyExchangeThenPlainText", true, 0, 4},
                                         TransferCase{"StandardHandshake", false, 1, 1}),
                         [](const testing::TestParamInfo<TransferCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
