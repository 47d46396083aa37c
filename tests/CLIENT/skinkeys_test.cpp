// The status keywords' texts over given figures: percentages in each state,
// completion, speeds, sizes, the time left and the demonstration's values.
#include <gtest/gtest.h>

#include <string>

#include "CLIENT/skindl.h"
#include "CLIENT/skinkeys.h"

namespace {

// Builds figures for a loaded torrent in the given state. With 50 of 200 pieces present the
// download percentage reads 25.0, with 80 of 200 checked the scan reads 40.0, and 400 MiB in total
// with 300 MiB left give "400.0" and "300.0". Rates, elapsed time and peers stay zero.
SkinKeysFigures loaded(int state) {
    SkinKeysFigures f = {};
    f.State = state;
    f.Loaded = 1;
    f.PieceCount = 200;
    f.PiecesPresent = 50;
    f.PiecesChecked = 80;
    f.Total = 400 * 1048576LL;
    f.Left = 300 * 1048576LL;
    return f;
}

// One row of the table: the keyword, the figures it is computed over and the exact text expected.
// The name only tags a failing row.
struct Case {
    const char* name;
    int key;
    SkinKeysFigures figures;
    const char* text;
};

// Computes one keyword's text. When no memory is passed, a fresh one is used for each call, so the
// damped speed starts from 0.0 and no earlier time estimate carries over. The completion flag is
// copied out only when a place for it is given.
std::string compute(int key, const SkinKeysFigures& figures, SkinKeysMemory* memory = nullptr,
                    int* complete = nullptr) {
    SkinKeysMemory own = {0.0, SKINDL_NO_ESTIMATE};
    int done = 0;
    char text[SKINKEYS_TEXT_SIZE];
    EXPECT_TRUE(SkinKeys_Compute(key, &figures, memory ? memory : &own, text, sizeof text, &done));
    if (complete) *complete = done;
    return text;
}

// Takes the figures by value, lets a captureless lambda change the copy and returns it. Each table
// row can then vary loaded() inline without affecting the others.
SkinKeysFigures with(SkinKeysFigures f, void (*change)(SkinKeysFigures*)) {
    change(&f);
    return f;
}

// Rows cover the no-torrent case, each state's percentages, sizes, the speeds, the peer count and
// the time-left wording; a loaded torrent's figures come from loaded() and are changed per row
// through with().
TEST(SkinKeys, TextsFollowTheStateAndTheFigures) {
    // All-zero figures stand for no torrent: the percentages read "0.0" and the size and speed
    // keys give a single space.
    SkinKeysFigures none = {};
    const Case cases[] = {
        {"no torrent: overall", SKINKEY_OVERALL_PERCENT, none, "0.0"},
        {"no torrent: download", SKINKEY_DOWNLOAD_PERCENT, none, "0.0"},
        {"no torrent: scanning", SKINKEY_SCANNING_PERCENT, none, "0.0"},
        {"no torrent: total", SKINKEY_TRANSFER_TOTAL_MBYTES, none, " "},
        {"no torrent: left", SKINKEY_TRANSFER_MBYTES_LEFT, none, " "},
        {"no torrent: speed", SKINKEY_TRANSFER_SPEED, none, " "},
        {"created", SKINKEY_OVERALL_PERCENT, loaded(SKINDL_STATE_CREATED), "0.0"},
        {"checking: overall", SKINKEY_OVERALL_PERCENT, loaded(SKINDL_STATE_CHECKING), "40.0"},
        {"checking: scanning", SKINKEY_SCANNING_PERCENT, loaded(SKINDL_STATE_CHECKING), "40.0"},
        {"checking: download", SKINKEY_DOWNLOAD_PERCENT, loaded(SKINDL_STATE_CHECKING), "0.0"},
        {"checking before the count is known", SKINKEY_SCANNING_PERCENT,
         with(loaded(SKINDL_STATE_CHECKING), [](SkinKeysFigures* f) { f->PieceCount = 0; }), "0.0"},
        {"downloading: overall", SKINKEY_OVERALL_PERCENT, loaded(SKINDL_STATE_DOWNLOADING), "25.0"},
        {"downloading: download", SKINKEY_DOWNLOAD_PERCENT, loaded(SKINDL_STATE_DOWNLOADING),
         "25.0"},
        {"downloading: scanning", SKINKEY_SCANNING_PERCENT, loaded(SKINDL_STATE_DOWNLOADING),
         "100"},
        {"complete: overall", SKINKEY_OVERALL_PERCENT, loaded(SKINDL_STATE_COMPLETE), "100"},
        {"failed: download", SKINKEY_DOWNLOAD_PERCENT, loaded(SKINDL_STATE_FAILED), "100"},
        {"total", SKINKEY_TRANSFER_TOTAL_MBYTES, loaded(SKINDL_STATE_DOWNLOADING), "400.0"},
        {"left", SKINKEY_TRANSFER_MBYTES_LEFT, loaded(SKINDL_STATE_DOWNLOADING), "300.0"},
        {"100 bytes a second", SKINKEY_TRANSFER_SPEED,
         with(loaded(SKINDL_STATE_DOWNLOADING), [](SkinKeysFigures* f) { f->ReadRate = 100; }),
         " "},
        {"2048 bytes a second", SKINKEY_TRANSFER_SPEED,
         with(loaded(SKINDL_STATE_DOWNLOADING), [](SkinKeysFigures* f) { f->ReadRate = 2048; }),
         "2.0 KB/Sec "},
        {"upload", SKINKEY_TRANSFER_SPEED_UP,
         with(loaded(SKINDL_STATE_DOWNLOADING), [](SkinKeysFigures* f) { f->WriteRate = 5120; }),
         "5.0 KB/Sec "},
        {"no speed once complete", SKINKEY_TRANSFER_SPEED,
         with(loaded(SKINDL_STATE_COMPLETE), [](SkinKeysFigures* f) { f->ReadRate = 2048; }), " "},
        {"peers", SKINKEY_TRANSFER_PEERS,
         with(loaded(SKINDL_STATE_DOWNLOADING), [](SkinKeysFigures* f) { f->Peers = 3; }), "3"},
        {"time left while checking", SKINKEY_TRANSFER_TIME_LEFT, loaded(SKINDL_STATE_CHECKING),
         " "},
        {"time left at 50 seconds", SKINKEY_TRANSFER_TIME_LEFT,
         with(loaded(SKINDL_STATE_DOWNLOADING),
              [](SkinKeysFigures* f) {
                  // Fifty seconds elapsed is expected to be too early to estimate, even with 100
                  // MiB read and a very high read rate.
                  f->Elapsed = 50;
                  f->BytesRead = 100 * 1048576ULL;
                  f->ReadRate = 1e9;
              }),
         "Estimating Time..."},
        {"time left under a mebibyte read", SKINKEY_TRANSFER_TIME_LEFT,
         with(loaded(SKINDL_STATE_DOWNLOADING),
              [](SkinKeysFigures* f) {
                  // Under a mebibyte read is expected to be too little to estimate, although ten
                  // minutes have passed.
                  f->Elapsed = 600;
                  f->BytesRead = 1000;
              }),
         "Estimating Time..."},
        // Read and overall rates both 10000 bytes a second: 3725 s left.
        {"time left: an hour and two minutes", SKINKEY_TRANSFER_TIME_LEFT,
         with(loaded(SKINDL_STATE_DOWNLOADING),
              [](SkinKeysFigures* f) {
                  // 3725 seconds is 1 h 2 m 5 s, and the expected text shows only the hours and
                  // minutes.
                  f->BytesRead = 1048576;
                  f->Elapsed = 1048576.0 / 10000.0; // 10000 bytes a second so far
                  f->ReadRate = 10000;
                  f->Left = 10000LL * 3725;
              }),
         " 1h  2m left"},
        {"time left: a minute", SKINKEY_TRANSFER_TIME_LEFT,
         with(loaded(SKINDL_STATE_DOWNLOADING),
              [](SkinKeysFigures* f) {
                  f->BytesRead = 1048576;
                  f->Elapsed = 1048576.0 / 10000.0;
                  f->ReadRate = 10000;
                  // 600000 bytes at 10000 bytes a second is exactly 600 seconds, shown as whole
                  // minutes.
                  f->Left = 10000LL * 60;
              }),
         " 1m left"},
        {"time left: seconds", SKINKEY_TRANSFER_TIME_LEFT,
         with(loaded(SKINDL_STATE_DOWNLOADING),
              [](SkinKeysFigures* f) {
                  f->BytesRead = 1048576;
                  f->Elapsed = 1048576.0 / 10000.0;
                  f->ReadRate = 10000;
                  // 590000 bytes at 10000 bytes a second is 590 seconds, just under a minute, so
                  // the wording changes instead of showing "0m".
                  f->Left = 10000LL * 59;
              }),
         "Less than a minute"},
    };
    // Each row is computed with its own fresh memory. The streamed name identifies the row that
    // failed.
    for (const Case& c : cases)
        EXPECT_EQ(compute(c.key, c.figures), c.text) << c.name;
}

// In demonstration mode the texts follow Ticks instead of the piece counts. 250 ticks reads as
// 25.0 percent in both the checking and the downloading state, and the speed stays blank while
// checking.
TEST(SkinKeys, DemonstrationShowsMadeUpValuesFromTheTicks) {
    SkinKeysFigures f = {};
    f.Demo = 1;
    f.Ticks = 250;
    f.State = SKINDL_STATE_CHECKING;
    EXPECT_EQ(compute(SKINKEY_OVERALL_PERCENT, f), "25.0");
    EXPECT_EQ(compute(SKINKEY_SCANNING_PERCENT, f), "25.0");
    EXPECT_EQ(compute(SKINKEY_DOWNLOAD_PERCENT, f), "0.0");
    EXPECT_EQ(compute(SKINKEY_TRANSFER_SPEED, f), " ");
    // Switching to downloading moves the tick-driven value from the scan to the download
    // percentage, and the scan then reads "100" as it does for a real downloading torrent.
    f.State = SKINDL_STATE_DOWNLOADING;
    EXPECT_EQ(compute(SKINKEY_DOWNLOAD_PERCENT, f), "25.0");
    EXPECT_EQ(compute(SKINKEY_SCANNING_PERCENT, f), "100");
    EXPECT_EQ(compute(SKINKEY_TRANSFER_SPEED, f), "400KB/Sec");
    EXPECT_EQ(compute(SKINKEY_TRANSFER_TOTAL_MBYTES, f), "400");
    EXPECT_EQ(compute(SKINKEY_TRANSFER_MBYTES_LEFT, f), "100.0");
    EXPECT_EQ(compute(SKINKEY_TRANSFER_TIME_LEFT, f), "0:8 left");
}

// The completion flag is set only for a downloading torrent with every piece present. With those
// figures the scanning key, or the same keys in the checking state, leave the flag 0.
TEST(SkinKeys, EveryPieceWhileDownloadingSignalsCompletion) {
    SkinKeysFigures f = loaded(SKINDL_STATE_DOWNLOADING);
    int complete = 0;
    compute(SKINKEY_OVERALL_PERCENT, f, nullptr, &complete);
    EXPECT_EQ(complete, 0);
    // 200 of 200 pieces present makes the download exactly "100.0".
    f.PiecesPresent = f.PieceCount;
    EXPECT_EQ(compute(SKINKEY_DOWNLOAD_PERCENT, f, nullptr, &complete), "100.0");
    EXPECT_EQ(complete, 1);
    EXPECT_EQ(compute(SKINKEY_SCANNING_PERCENT, f, nullptr, &complete), "100");
    EXPECT_EQ(complete, 0) << "the scan's percentage does not complete the transfer";
    f.State = SKINDL_STATE_CHECKING;
    compute(SKINKEY_OVERALL_PERCENT, f, nullptr, &complete);
    EXPECT_EQ(complete, 0) << "a full check is not a completed download";
}

// At 10240 bytes a second (10.0 KB/s), the damped speed moves a tenth of the remaining gap on each
// call: 0 + 10/10 = 1.0, then 1.0 + 9/10 = 1.9. The shared memory carries the value from one call
// to the next.
TEST(SkinKeys, DampedSpeedMovesATenthOfTheWayEachEvaluation) {
    SkinKeysFigures f = loaded(SKINDL_STATE_DOWNLOADING);
    f.ReadRate = 10240;
    SkinKeysMemory memory = {0.0, SKINDL_NO_ESTIMATE};
    EXPECT_EQ(compute(SKINKEY_TRANSFER_DAMPED_SPEED, f, &memory), "1.0 KB/Sec ");
    EXPECT_EQ(compute(SKINKEY_TRANSFER_DAMPED_SPEED, f, &memory), "1.9 KB/Sec ");
    // Fifty seconds elapsed is too early for an estimate, so computing the time left leaves the
    // remembered estimate unset.
    f.Elapsed = 50;
    compute(SKINKEY_TRANSFER_TIME_LEFT, f, &memory);
    EXPECT_EQ(memory.EstimatedSecondsLeft, SKINDL_NO_ESTIMATE);
}

// A lower-case group and name still find the time-left key. An unknown name makes the call return
// false.
TEST(SkinKeys, NamesAreFoundWithoutLetterCase) {
    int key = -1;
    EXPECT_TRUE(SkinKeys_Find("transfer", "timeleft", &key));
    EXPECT_EQ(key, SKINKEY_TRANSFER_TIME_LEFT);
    EXPECT_FALSE(SkinKeys_Find("Transfer", "Nothing", &key));
}

} // namespace
