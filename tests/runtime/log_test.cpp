/*
 * Checks the Log runtime end to end. Each test gets an empty directory of its own and a clock
 * driven by the global fakeNow, creates a Log whose prefix points into that directory, writes
 * through Log_Write, and reads the files back from disk. The cases cover file names chosen from
 * period, date and UTC, and the "#Date:" and "#Fields:" header at the top of each file and again
 * when the fields change. They also cover lines held in a buffer until a flush, a disable or a
 * nearly full buffer, cut long lines, failed opens, refused settings, and whole lines from
 * concurrent writers. Each line begins with a 20-byte "YYYY-MM-DD hh:mm:ss " stamp.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <random>
#include <vector>

#include "platform/clock.h"
#include "tests/support/log_capture.h"
#include "runtime/log.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

// The injected clock: local time as set, UTC two hours behind it.
PlatformTime fakeNow;

// For UTC only the hour is shifted, and it is not wrapped, so the date stays that of local time;
// the UTC cases use hour 14, which becomes 12.
void fakeTimeSource(PlatformTime* out, int utc) {
    *out = fakeNow;
    if (utc) out->hour -= 2;
}

// The braces zero every field not set here. yday counts from zero: 2 May 2008 is day 31 + 29 + 31
// + 30 + 2 = 123 of a leap year, so its yday is 122.
PlatformTime makeTime(int year, int month, int day, int hour, int minute, int second, int yday) {
    PlatformTime t{};
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.yday = yday;
    return t;
}

// getline drops each newline, and a final newline yields no empty last element, so a file holding
// the two header lines and one line gives three entries.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

struct LogFixture : testing::Test {
    fs::path folder;
    Log* log = nullptr;

    // The directory name joins the test name with a random number, so repeated or parallel runs do
    // not share files. Parameterised names such as "FileNameFollowsPeriodAndDate/0" contain a
    // slash, which would otherwise make a nested path.
    void SetUp() override {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name =
            std::string("log_test_") + info->name() + "_" + std::to_string(std::random_device()());
        for (char& c : name)
            if (c == '/') c = '_';
        folder = fs::current_path() / name;
        // Clears anything left by an earlier run of the same name, so files() starts empty.
        fs::remove_all(folder);
        fs::create_directories(folder);
        // fakeNow is global and tests overwrite it, so each test starts again from 14:05:06 on 2
        // May 2008.
        fakeNow = makeTime(2008, 5, 2, 14, 5, 6, 122);
        Platform_SetTimeSource(fakeTimeSource);
        ASSERT_EQ(1, Log_Create(&log));
        // The trailing slash is part of the prefix, so the file name follows it directly and
        // Log_GetFileName yields folder/name.
        ASSERT_EQ(1, Log_SetPrefix(log, (folder.string() + "/").c_str()));
        // These fields follow "Date Time" in every "#Fields:" header the tests expect.
        Log_SetFields(log, "InfoHash Direction");
    }
    // The log goes first, while the fake clock and the directory it writes into still exist.
    void TearDown() override {
        if (log) Log_Delete(&log);
        Platform_SetTimeSource(nullptr);
        fs::remove_all(folder);
    }
    // Sorted so the result can be compared with an expected vector whatever order the directory
    // listing returns.
    std::vector<std::string> files() {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string contents(const std::string& name) { return readFile(folder / name); }
};

struct NameCase {
    int period;
    int utc;
    PlatformTime time;
    const char* name;
};

class LogNaming : public LogFixture, public testing::WithParamInterface<NameCase> {};

// Period and UTC are set before the first write, and the flush puts the file on disk. The test
// then expects exactly one file, and Log_GetFileName must report its full path.
TEST_P(LogNaming, FileNameFollowsPeriodAndDate) {
    const NameCase& c = GetParam();
    fakeNow = c.time;
    Log_SetPeriod(log, c.period);
    Log_SetUtc(log, c.utc);
    Log_Enable(log, 1);
    EXPECT_EQ(1, Log_Write(log, "hello %d", 42));
    EXPECT_EQ(1, Log_Flush(log));
    ASSERT_EQ(std::vector<std::string>{c.name}, files());
    char name[400];
    Log_GetFileName(log, name, sizeof(name));
    EXPECT_EQ((folder / c.name).string(), name);
}

// Month and day are two digits, but the hour is not padded (3 gives "h3"), and the year keeps its
// last two digits. The week is yday / 7 + 1: yday 0 and 6 give w01, yday 7 gives w02, and yday 122
// gives 17 + 1 = w18. With UTC set, hour 14 becomes h12.
INSTANTIATE_TEST_SUITE_P(
    Table, LogNaming,
    testing::Values(
        NameCase{LOG_DAILY, 0, makeTime(2008, 5, 2, 14, 5, 6, 122), "y08 m05 d02.log"},
        NameCase{LOG_HOURLY, 0, makeTime(2008, 5, 2, 14, 5, 6, 122), "y08 m05 d02 h14.log"},
        NameCase{LOG_HOURLY, 0, makeTime(2008, 5, 2, 3, 0, 0, 122), "y08 m05 d02 h3.log"},
        NameCase{LOG_HOURLY, 1, makeTime(2008, 5, 2, 14, 5, 6, 122), "y08 m05 d02 h12.log"},
        NameCase{LOG_WEEKLY, 0, makeTime(2008, 5, 2, 14, 5, 6, 122), "y08 w18.log"},
        NameCase{LOG_WEEKLY, 0, makeTime(2008, 1, 1, 0, 0, 0, 0), "y08 w01.log"},
        NameCase{LOG_WEEKLY, 0, makeTime(2008, 1, 7, 0, 0, 0, 6), "y08 w01.log"},
        NameCase{LOG_WEEKLY, 0, makeTime(2008, 1, 8, 0, 0, 0, 7), "y08 w02.log"},
        NameCase{LOG_MONTHLY, 0, makeTime(2008, 5, 2, 14, 5, 6, 122), "y08 m05.log"},
        NameCase{LOG_DAILY, 0, makeTime(2015, 12, 31, 23, 59, 59, 364), "y15 m12 d31.log"}));

// The header carries the time of the first write. The second line at 14:05:07 joins the same file
// without a new header, giving four lines in all.
TEST_F(LogFixture, FirstWriteToAFileCarriesTheHeaderOnce) {
    Log_Enable(log, 1);
    Log_Write(log, "%s in %d", "first", 1);
    Log_Flush(log);
    fakeNow.second = 7;
    Log_Write(log, "second");
    Log_Flush(log);
    std::vector<std::string> lines = linesOf(contents("y08 m05 d02.log"));
    std::vector<std::string> expected = {
        "#Date: 2008-05-02 14:05:06",
        "#Fields: Date Time InfoHash Direction",
        "2008-05-02 14:05:06 first in 1",
        "2008-05-02 14:05:07 second",
    };
    EXPECT_EQ(expected, lines);
}

// UTC changes both the header time and the line stamp: 14:05:06 local becomes 12:05:06.
TEST_F(LogFixture, UtcStampsTheLinesInUtc) {
    Log_SetUtc(log, 1);
    Log_Enable(log, 1);
    Log_Write(log, "x");
    Log_Flush(log);
    std::vector<std::string> lines = linesOf(contents("y08 m05 d02.log"));
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("#Date: 2008-05-02 12:05:06", lines[0]);
    EXPECT_EQ("2008-05-02 12:05:06 x", lines[2]);
}

// The first SetFields changes the fields and so starts a second header. The repeat with the same
// text adds none, giving two "#Date:" lines but only one "#Fields:" line for Other, placed after
// line a.
TEST_F(LogFixture, NewFieldsStartANewHeader) {
    Log_Enable(log, 1);
    Log_Write(log, "a");
    Log_SetFields(log, "Other");
    Log_SetFields(log, "Other");
    Log_Write(log, "b");
    Log_Flush(log);
    std::string text = contents("y08 m05 d02.log");
    EXPECT_EQ(2, countOf(text, "#Date: "));
    EXPECT_EQ(1, countOf(text, "#Fields: Date Time Other\n"));
    EXPECT_LT(text.find(" a\n"), text.find("#Fields: Date Time Other"));
}

// While disabled, Write and Flush still report success but create nothing. Disabling after a write
// pushes the buffered "kept" out to the file. A line written after that is never written, even
// when the log is deleted.
TEST_F(LogFixture, DisabledLogWritesNothing) {
    EXPECT_EQ(1, Log_Write(log, "never %d", 1));
    EXPECT_EQ(1, Log_Flush(log));
    EXPECT_TRUE(files().empty());
    Log_Enable(log, 1);
    Log_Write(log, "kept");
    Log_Enable(log, 0);
    EXPECT_EQ(1u, files().size()) << "switching off writes what was buffered";
    Log_Write(log, "dropped");
    Log_Delete(&log);
    EXPECT_EQ(0, countOf(contents("y08 m05 d02.log"), "dropped"));
}

// Both lines wait for a single flush, yet each goes to the file of its own date. The second file
// gets its own header, stamped with the new day's time.
TEST_F(LogFixture, RollsOverToANewFileWhenTheDayChanges) {
    fakeNow = makeTime(2008, 5, 2, 23, 59, 59, 122);
    Log_Enable(log, 1);
    Log_Write(log, "late");
    fakeNow = makeTime(2008, 5, 3, 0, 0, 1, 123);
    Log_Write(log, "early");
    Log_Flush(log);
    ASSERT_EQ((std::vector<std::string>{"y08 m05 d02.log", "y08 m05 d03.log"}), files());
    std::vector<std::string> first = linesOf(contents("y08 m05 d02.log"));
    std::vector<std::string> second = linesOf(contents("y08 m05 d03.log"));
    ASSERT_EQ(3u, first.size());
    ASSERT_EQ(3u, second.size());
    EXPECT_EQ("#Date: 2008-05-02 23:59:59", first[0]) << "the header names its own day";
    EXPECT_EQ("2008-05-02 23:59:59 late", first[2]);
    EXPECT_EQ("#Date: 2008-05-03 00:00:01", second[0]);
    EXPECT_EQ("2008-05-03 00:00:01 early", second[2]);
}

// A line is cut to LOG_LINE_LIMIT bytes including its newline, so getline sees LOG_LINE_LIMIT - 1
// characters. The reported 3021 is the 20-byte stamp, 3000 letters and the newline. The 20000-byte
// line is cut the same way but not reported again. That leaves five lines: two headers, the two
// cut lines and "after".
TEST_F(LogFixture, ALongLineIsCutToTheLimit) {
    LogCapture printed(LogCapture::KeepOutputs);
    Log_Enable(log, 1);
    std::string longText(3000, 'L');
    EXPECT_EQ(1, Log_Write(log, "%s", longText.c_str()));
    EXPECT_EQ(1, Log_Write(log, "%s", std::string(20000, 'M').c_str()));
    Log_Write(log, "after");
    Log_Flush(log);
    std::vector<std::string> lines = linesOf(contents("y08 m05 d02.log"));
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ((size_t)LOG_LINE_LIMIT - 1, lines[2].size()) << "the newline completes the limit";
    EXPECT_EQ("2008-05-02 14:05:06 LLLL", lines[2].substr(0, 24));
    EXPECT_EQ((size_t)LOG_LINE_LIMIT - 1, lines[3].size());
    EXPECT_EQ("2008-05-02 14:05:06 after", lines[4]);
    EXPECT_EQ(1, printed.printsWith("Last string too large for buffer (3021 > 1024)"));
    EXPECT_EQ(1, printed.printsWith("Last string too large for buffer")) << "noted once";
}

TEST_F(LogFixture, LinesWaitInTheBufferUntilLittleRoomIsLeft) {
    Log_Enable(log, 1);
    // Each line is 100 bytes: the stamp (20), 79 characters and the newline.
    std::string text(79, 'b');
    // The test expects this many 100-byte lines to stay buffered while LOG_LINE_LIMIT + 100 bytes
    // of LOG_DEFAULT_BUFFER_SIZE remain free, and the next line to cause a write.
    const int fitting = (LOG_DEFAULT_BUFFER_SIZE - (LOG_LINE_LIMIT + 100)) / 100;
    for (int i = 0; i < fitting; i++)
        Log_Write(log, "%s", text.c_str());
    EXPECT_TRUE(files().empty());
    Log_Write(log, "%s", text.c_str());
    ASSERT_EQ(1u, files().size());
    // The write that crossed the threshold goes out together with every buffered line, fitting + 1
    // in all.
    EXPECT_EQ(fitting + 1, countOf(contents("y08 m05 d02.log"), text + "\n"));
}

// With buffer size 0, each line is on disk right after Log_Write, which the loop checks after
// every write without a flush.
TEST_F(LogFixture, WithoutABufferEveryLineGoesStraightOut) {
    ASSERT_EQ(1, Log_SetBufferSize(log, 0));
    Log_Enable(log, 1);
    for (int i = 1; i <= 3; i++) {
        Log_Write(log, "line %d", i);
        EXPECT_EQ(i, countOf(contents("y08 m05 d02.log"), " line "));
    }
    // A 500-character line does not fit a 200-byte buffer yet still arrives whole. Changing the
    // buffer size does not start a new header in the same file.
    ASSERT_EQ(1, Log_SetBufferSize(log, 200)); // smaller than one line of the limit
    Log_Write(log, "%s", std::string(500, 'w').c_str());
    Log_Write(log, "small");
    Log_Flush(log);
    std::string text = contents("y08 m05 d02.log");
    EXPECT_EQ(1, countOf(text, std::string(500, 'w') + "\n"));
    EXPECT_EQ(1, countOf(text, " small\n"));
    EXPECT_EQ(1, countOf(text, "#Fields:"));
}

// The prefix points into a directory that does not exist, so the file cannot be opened. Every
// write still returns 1, and the failure is printed once with the path.
TEST_F(LogFixture, AnUnopenableFileDropsItsLinesAndTheProgramGoesOn) {
    LogCapture printed(LogCapture::KeepOutputs);
    ASSERT_EQ(1, Log_SetPrefix(log, (folder.string() + "/missing/").c_str()));
    Log_SetBufferSize(log, 0);
    Log_Enable(log, 1);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(1, Log_Write(log, "lost %d", i));
    EXPECT_EQ(1, Log_Flush(log));
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(1, printed.printsWith("Unable to open log file")) << "reported once, not per line";
    EXPECT_EQ(1, printed.printsWith("missing/y08 m05 d02.log"));
    // Once the prefix is valid again, the lost lines are not replayed, and the unbuffered "found"
    // is written at once under a fresh header.
    ASSERT_EQ(1, Log_SetPrefix(log, (folder.string() + "/").c_str()));
    Log_Write(log, "found");
    std::string text = contents("y08 m05 d02.log");
    EXPECT_EQ(1, countOf(text, "#Fields:"));
    EXPECT_EQ(0, countOf(text, "lost"));
    EXPECT_EQ(1, countOf(text, " found\n"));
}

// Periods 0 and 5, a negative buffer size and a 400-character prefix are each refused with 0. The
// earlier settings remain, so the file still gets the daily name.
TEST_F(LogFixture, SettingsOutOfRangeAreRefused) {
    EXPECT_EQ(0, Log_SetPeriod(log, 0));
    EXPECT_EQ(0, Log_SetPeriod(log, 5));
    EXPECT_EQ(0, Log_SetBufferSize(log, -1));
    EXPECT_EQ(0, Log_SetPrefix(log, std::string(400, 'p').c_str()));
    Log_Enable(log, 1);
    Log_Write(log, "still daily");
    Log_Flush(log);
    EXPECT_EQ(std::vector<std::string>{"y08 m05 d02.log"}, files());
}

// Each thread gets its own Writer, so no two threads share an id.
struct Writer {
    Log* log;
    int id;
};

// Each line starts with "writer" and ends with "end", so a line torn or mixed with another
// thread's fails the checks in the test below.
void writeLines(void* argument) {
    Writer* writer = (Writer*)argument;
    for (int i = 0; i < 500; i++)
        Log_Write(writer->log, "writer %d line %d end", writer->id, i);
}

// Four threads write 500 lines each into one log. After all finish and one flush, the file must
// hold the two header lines plus 2000 lines. Each line must begin with the stamp and "writer " (27
// characters) and end in " end".
TEST_F(LogFixture, ThreadsWriteWholeLines) {
    Log_Enable(log, 1);
    Writer writers[4];
    ThreadHandle threads[4];
    for (int t = 0; t < 4; t++) {
        writers[t] = Writer{log, t};
        ASSERT_EQ(1, Thread_Create(&threads[t], writeLines, &writers[t]));
    }
    for (ThreadHandle& thread : threads) {
        EXPECT_EQ(1, Thread_Wait(thread, 60000));
        Thread_Close(&thread);
    }
    Log_Flush(log);
    std::vector<std::string> lines = linesOf(contents("y08 m05 d02.log"));
    ASSERT_EQ(2u + 4 * 500, lines.size());
    for (size_t i = 2; i < lines.size(); i++) {
        ASSERT_EQ("2008-05-02 14:05:06 writer ", lines[i].substr(0, 27)) << lines[i];
        ASSERT_EQ(" end", lines[i].substr(lines[i].size() - 4)) << lines[i];
    }
}

} // namespace
