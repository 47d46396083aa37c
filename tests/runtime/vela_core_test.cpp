/*
 * Tests the runtime core: the tracked allocator's accounting and guard checks, memory search, the
 * handle and assert checks that end the process, the debug log and its options, command-line
 * fields and option words, minute stamps and clocks, and the mutex and event. CoreTest gives each
 * test its own folder for log files. It saves the log path and options in SetUp and, in TearDown,
 * restores them and sets the time and tick sources back to null, so a test may redirect the log or
 * the clock freely. Death tests run their block in a child process and match its stderr, and the
 * parent reads back any files the child wrote.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "runtime/vela-core.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder per test, and the runtime's log options restored afterwards.
class CoreTest : public testing::Test {
  protected:
    void SetUp() override {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        // Death-test children run SetUp again in a new process: the folder
        // must not depend on the process.
        folder = fs::current_path() / (std::string("core-") + info->name());
        // Removing the folder first clears files that an earlier failed run left behind.
        fs::remove_all(folder);
        fs::create_directories(folder);
        // savedPath holds 300 characters, the size handed to Core_GetLogPath.
        Core_GetLogPath(savedPath, sizeof savedPath);
        savedOptions = Core_GetOptions();
    }
    void TearDown() override {
        Core_SetOptions(savedPath, savedOptions);
        Platform_SetTimeSource(nullptr);
        Platform_SetTickSource(nullptr);
        fs::remove_all(folder);
    }
    std::string logIn(const char* name) { return (folder / name).string(); }

    fs::path folder;
    char savedPath[300];
    uint32_t savedOptions;
};

// A time source that reports 2 May 2008 at 13:04:05 on every call, so dated names and stamps are
// fixed; its int argument is ignored.
void may2008(PlatformTime* out, int) {
    *out = PlatformTime{2008, 5, 2, 13, 4, 5, 122, 5};
}

} // namespace

// ---- Memory -------------------------------------------------------------------

TEST(Memory, AccountsEachBlockAsItsRoundedAreaPlusGuards) {
    // Each block counts its size rounded up to a multiple of 4, plus 8 guard bytes. So 5 rounds to
    // 8 and counts 16, 100 counts 108, and 4096 counts 4104.
    const struct {
        int64_t requested, counted;
    } cases[] = {{1, 12}, {3, 12}, {4, 12}, {5, 16}, {8, 16}, {100, 108}, {4096, 4104}};
    for (const auto& c : cases) {
        int64_t blocksBefore, bytesBefore, blocks, bytes;
        Memory_GetUsage(&blocksBefore, &bytesBefore);
        void* p = MEMORY_ALLOC(c.requested);
        Memory_GetUsage(&blocks, &bytes);
        EXPECT_EQ(blocks - blocksBefore, 1);
        EXPECT_EQ(bytes - bytesBefore, c.counted) << c.requested;
        EXPECT_EQ((uintptr_t)p % 16, 0u) << "user areas are aligned to 16 bytes";
        // New areas come back zero-filled.
        for (int64_t i = 0; i < c.requested; i++)
            ASSERT_EQ(((unsigned char*)p)[i], 0);
        // MEMORY_FREE must get the size given at allocation, and it returns null for the caller to
        // store.
        p = MEMORY_FREE(p, c.requested);
        EXPECT_EQ(p, nullptr);
        Memory_GetUsage(&blocks, &bytes);
        EXPECT_EQ(bytes, bytesBefore);
    }
}

// A 4-byte area needs no rounding, so byte 4 is the first trailing guard byte, and the free
// reports damage after the area.
TEST(MemoryDeathTest, OneBytePastAFourByteAreaIsCorruption) {
    EXPECT_EXIT(
        {
            unsigned char* p = (unsigned char*)MEMORY_ALLOC(4);
            p[4] = 0x55;
            MEMORY_FREE(p, 4);
        },
        testing::ExitedWithCode(1), "Memory corrupt \\(4\\).*Before:0 After:1 Max:4");
}

// A 5-byte area is rounded to 8, so byte 5 lies in the rounding rather than in a guard, and the
// free succeeds.
TEST(MemoryDeathTest, OneBytePastAFiveByteAreaStaysInItsRounding) {
    EXPECT_EXIT(
        {
            unsigned char* p = (unsigned char*)MEMORY_ALLOC(5);
            p[5] = 0x55;
            MEMORY_FREE(p, 5);
            fprintf(stderr, "freed\n");
            exit(0);
        },
        testing::ExitedWithCode(0), "freed");
}

TEST(MemoryDeathTest, LeadingGuardDamageIsReported) {
    EXPECT_EXIT(
        {
            unsigned char* p = (unsigned char*)MEMORY_ALLOC(16);
            p[-1] ^= 0xFF;
            MEMORY_FREE(p, 16);
        },
        testing::ExitedWithCode(1), "Before:1 After:0");
}

TEST(MemoryDeathTest, FreeingWithAnotherSizeIsAMismatch) {
    EXPECT_EXIT(
        {
            void* p = MEMORY_ALLOC(20);
            MEMORY_FREE(p, 24);
        },
        testing::ExitedWithCode(1), "Memory tracking mismatch \\(24 / 20\\)");
}

// With a 1024-byte limit, 2000 bytes count 2008 with guards, which is more than the limit on top
// of the 0 bytes already in use.
TEST(MemoryDeathTest, TheLimitStopsAnAllocation) {
    EXPECT_EXIT(
        {
            Memory_Init(1024, 0);
            MEMORY_ALLOC(2000);
        },
        testing::ExitedWithCode(1), "Memory exceeds limit \\(\\(0 \\+ 2008\\) / 1024\\)");
}

TEST(MemoryDeathTest, InvalidSizesAreFatal) {
    EXPECT_EXIT(MEMORY_ALLOC(0), testing::ExitedWithCode(1), "Invalid Memory Size \\(0\\)");
    // The report shows the given size and its counted size; 8 rounded and with guards is 16.
    EXPECT_EXIT(MEMORY_FREE(nullptr, 8), testing::ExitedWithCode(1),
                "No Memory address to free \\(8 / 16\\)");
}

TEST_F(CoreTest, LeakReportListsTheLiveBlock) {
    int64_t blocks, bytes;
    Memory_GetUsage(&blocks, &bytes);
    // The leak report lists every live block, so a leak from an earlier test would change it.
    ASSERT_EQ(blocks, 0) << "an earlier test leaked";
    Core_SetOptions(logIn("leak.log").c_str(), CORE_OPTION_LOGFILE);
    void* p = MEMORY_ALLOC(100);
    // Memory_Remove writes the still-live blocks into the log. The block is freed afterwards so
    // that later tests start with none.
    Memory_Remove();
    std::string log = readFile(folder / "leak.log");
    // 108b is the 100 requested bytes plus the 8 guard bytes.
    EXPECT_NE(log.find("Not all memory was free'd (1 / 108b)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Memory Tracking: 0x"), std::string::npos) << log;
    EXPECT_NE(log.find("[100/0x00000001]"), std::string::npos) << log;
    MEMORY_FREE(p, 100);
}

TEST(Memory, FindAndCompare) {
    const char text[] = "abcabd";
    const void* at = nullptr;
    // A match sets at to its first byte, a miss sets it to null, and a haystack shorter than the
    // needle never matches.
    EXPECT_EQ(Memory_Find(text, 6, "abd", 3, &at), 1);
    EXPECT_EQ(at, text + 3);
    EXPECT_EQ(Memory_Find(text, 6, "abe", 3, &at), 0);
    EXPECT_EQ(at, nullptr);
    EXPECT_EQ(Memory_Find(text, 2, "abc", 3, &at), 0);
    // Memory_Compare gives 1 when the first count bytes are equal: ab matches, but abc against abd
    // does not.
    EXPECT_EQ(Memory_Compare("abc", "abd", 2), 1);
    EXPECT_EQ(Memory_Compare("abc", "abd", 3), 0);
}

// ---- Checks and fatal reports ----------------------------------------------------

namespace {
const char RightTag[] = "right";
const char WrongTag[] = "wrong";
struct Tagged {
    const char* ClassHandle;
};
CLASS_HANDLE_FIRST(Tagged);
} // namespace

// The check ends the process for a null pointer, for a tag other than the expected one and for an
// unset tag, and returns quietly for the right tag. The mismatch report shows each tag as an
// address followed by its text.
TEST(CheckDeathTest, NullPointerAndWrongTagAreFatal) {
    Tagged* none = nullptr;
    EXPECT_EXIT(CHECK_HANDLE(none, RightTag), testing::ExitedWithCode(1),
                "ABORT: Pointer is NULL\\.\\.\\.\n.*vela_core_test");
    Tagged wrong = {WrongTag};
    EXPECT_EXIT(CHECK_HANDLE(&wrong, RightTag), testing::ExitedWithCode(1),
                "Class mismatch \\([0-9A-F]{8,}:wrong != [0-9A-F]{8,}:right\\)");
    Tagged unset = {nullptr};
    EXPECT_EXIT(CHECK_HANDLE(&unset, RightTag), testing::ExitedWithCode(1), ":NULL != ");
    Tagged good = {RightTag};
    CHECK_HANDLE(&good, RightTag);
}

TEST(CheckDeathTest, AssertNamesTheFailedCondition) {
    // A true condition prints nothing.
    Debug_Assert(1, "never shown\n");
    EXPECT_EXIT(
        {
            Core_SetLocation("place.cpp", 42);
            Debug_Assert(0, "value %d\n", 7);
        },
        testing::ExitedWithCode(1), "ASSERT:value 7\n       \\(place.cpp/42\\)");
}

// The place set by Core_SetLocation is kept per thread. The other thread sets its own place after
// this one, yet the abort still reports mine.cpp/1; the step counter fixes the order of the two
// calls.
TEST(CheckDeathTest, TheReportedPlaceBelongsToTheThread) {
    EXPECT_EXIT(
        {
            std::atomic<int> step{0};
            std::thread other([&] {
                while (step.load() != 1)
                    std::this_thread::yield();
                Core_SetLocation("other.cpp", 2);
                step.store(2);
            });
            Core_SetLocation("mine.cpp", 1);
            step.store(1);
            while (step.load() != 2)
                std::this_thread::yield();
            other.join();
            Debug_Abort("stop\n");
        },
        testing::ExitedWithCode(1), "stop\n       \\(mine.cpp/1\\)");
}

TEST_F(CoreTest, FatalReportsGoToTheErrorLog) {
    std::string path = logIn("debug.log");
    EXPECT_EXIT(
        {
            Core_SetOptions(path.c_str(), CORE_OPTION_LOGFILE | CORE_OPTION_ERRORLOG);
            Debug_Print("before\n");
            FATAL("broken %s\n", "thing");
        },
        testing::ExitedWithCode(1), "broken thing");
    // debug.log gives debug.err as its error log. Only the fatal report goes there, while the
    // earlier ordinary line stays in debug.log.
    std::string errors = readFile(folder / "debug.err");
    EXPECT_NE(errors.find("ABORT: broken thing\n"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("before"), std::string::npos);
    EXPECT_NE(readFile(folder / "debug.log").find("before\n"), std::string::npos);
}

// ---- Diagnostics and logs ------------------------------------------------------------

TEST(Core, ErrorLogPaths) {
    // The error log swaps the last extension for .err. A last name with no extension gives
    // error.log in the same folder, and a dot in a folder name does not count as an extension.
    const struct {
        const char *debug, *error;
    } cases[] = {{"/x/debug.log", "/x/debug.err"},
                 {"/x/trace.v2.txt", "/x/trace.v2.err"},
                 {"/x/logs/debug", "/x/logs/error.log"},
                 {"/x/a.b/debug", "/x/a.b/error.log"}};
    for (const auto& c : cases) {
        char path[300];
        Core_ErrorLogPath(c.debug, path, sizeof path);
        EXPECT_STREQ(path, c.error);
    }
}

TEST_F(CoreTest, DatedNameAndTimeStamps) {
    // With the fixed time source, the dated option puts month, day and two-digit year into the
    // name and ends it in .log, even for a name without an extension. The timestamp option puts
    // the date and time before each line.
    Platform_SetTimeSource(may2008);
    Core_SetOptions(logIn("debug.log").c_str(),
                    CORE_OPTION_LOGFILE | CORE_OPTION_DATED | CORE_OPTION_TIMESTAMP);
    Debug_Print("hello %d\n", 1);
    EXPECT_EQ(readFile(folder / "debug-050208.log"), "05/02/2008 13:04:05 hello 1\n");
    Core_SetOptions(logIn("plain").c_str(), CORE_OPTION_LOGFILE | CORE_OPTION_DATED);
    Debug_Print("x\n");
    EXPECT_EQ(readFile(folder / "plain-050208.log"), "x\n");
}

TEST_F(CoreTest, FirstLineEmptiesTheLogUnlessAppending) {
    // The first line of a run empties an existing log unless the append option is set. The second
    // Core_SetOptions call passes a null path and keeps writing to the same file.
    for (int append = 0; append <= 1; append++) {
        std::string path = logIn(append ? "append.log" : "fresh.log");
        std::ofstream(path) << "old\n";
        Core_SetOptions(path.c_str(), CORE_OPTION_LOGFILE | (append ? CORE_OPTION_APPEND : 0));
        Debug_Print("one\n");
        Debug_Print("two\n");
        // Reopening later in the run appends, even without the append option.
        Core_SetOptions(nullptr, CORE_OPTION_LOGFILE | (append ? CORE_OPTION_APPEND : 0));
        Debug_Print("three\n");
        EXPECT_EQ(readFile(path), std::string(append ? "old\n" : "") + "one\ntwo\nthree\n");
    }
}

TEST_F(CoreTest, NothingIsWrittenWithoutAnOutput) {
    std::string path = logIn("quiet.log");
    // Options of 0 select no output, so no file is created.
    Core_SetOptions(path.c_str(), 0);
    Debug_Print("invisible\n");
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(CoreTest, AnUnopenableLogIsReportedOnce) {
    std::string path = logIn("missing/folder/debug.log");
    Core_SetOptions(path.c_str(), CORE_OPTION_LOGFILE);
    testing::internal::CaptureStderr();
    // Five prints to a log whose folder does not exist give one report on stderr, not five.
    for (int i = 0; i < 5; i++)
        Debug_Print("line %d\n", i);
    std::string reported = testing::internal::GetCapturedStderr();
    size_t first = reported.find("Unable to create log file [" + path + "]");
    ASSERT_NE(first, std::string::npos) << reported;
    EXPECT_EQ(reported.find("Unable to create log file", first + 1), std::string::npos);
}

TEST_F(CoreTest, OverlongDiagnosticsAreCutNotFatal) {
    Core_SetOptions(logIn("long.log").c_str(), CORE_OPTION_LOGFILE);
    std::string huge(10000, 'x');
    // A 10000-character line overruns the print buffer. The log gets the cut text and the overrun
    // report, under 4296 bytes in all, and the process carries on.
    Debug_Print("%s\n", huge.c_str());
    std::string log = readFile(folder / "long.log");
    EXPECT_NE(log.find("overran the print buffer"), std::string::npos);
    EXPECT_LT(log.size(), 4096u + 200u);
}

TEST_F(CoreTest, SeparatorIndentAndDump) {
    Core_SetOptions(logIn("shape.log").c_str(), CORE_OPTION_LOGFILE);
    // A title gives four equals signs and the bracketed title, then equals signs up to 79 columns:
    // ====[Memory Init] is 17 characters, so 62 more follow. A null title gives 79 equals signs.
    Debug_Separator("Memory Init");
    Debug_Separator(nullptr);
    // Each indent level is four spaces, so level 2 gives eight.
    Debug_PrintIndented(2, "deep\n");
    const unsigned char bytes[] = {'A', 0x01, 'z', 0xFF, '0', '1', '2', '3', '4', '5', '6', '7'};
    // The dump writes a text line, in which the non-printing bytes show as blanks, and then every
    // one of the twelve bytes in uppercase hex.
    Debug_Dump(1, bytes, sizeof bytes);
    std::string expected = "====[Memory Init]" + std::string(79 - 17, '=') + "\n" +
                           std::string(79, '=') + "\n" + "        deep\n" + "A   z   0 1 2 ...\n" +
                           "41017AFF3031323334353637\n";
    EXPECT_EQ(readFile(folder / "shape.log"), expected);
}

// ---- Options and command-line fields --------------------------------------------------

TEST(CommandLine, Fields) {
    // A doubled quote inside quotes gives one literal quote, so the first field is a"b.
    const char* line = "\"a\"\"b\" c";
    char field[64];
    int count = 0;
    EXPECT_EQ(CmdLine_CountFields(line, &count), 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(CmdLine_GetField(line, 0, field, sizeof field), 1);
    EXPECT_STREQ(field, "a\"b");
    EXPECT_EQ(CmdLine_GetField(line, 1, field, sizeof field), 1);
    EXPECT_STREQ(field, "c");
    EXPECT_EQ(CmdLine_GetField(line, 2, field, sizeof field), 0);
    EXPECT_STREQ(field, "");

    const struct {
        const char* line;
        int index;
        const char* value;
    } cases[] = {{"  \t prog   x", 1, "x"},
                 {"prog ab\"c d\"e", 1, "abc de"},
                 {"prog \"\"", 1, ""},
                 {"prog \"open", 1, "open"},
                 {"prog x\t\n", 1, "x"}};
    // Leading blanks and tabs are skipped, quoted parts join the text around them, an empty pair
    // of quotes gives an empty field, an unclosed quote runs to the end, and trailing whitespace
    // ends a field.
    for (const auto& c : cases) {
        EXPECT_EQ(CmdLine_GetField(c.line, c.index, field, sizeof field), 1) << c.line;
        EXPECT_STREQ(field, c.value) << c.line;
    }
    EXPECT_EQ(CmdLine_CountFields("  \t ", &count), 0);
    EXPECT_EQ(count, 0);
    // A field longer than the output is refused and left empty rather than cut.
    EXPECT_EQ(CmdLine_GetField("prog abcdefgh", 1, field, 5), 0) << "never cut";
    EXPECT_STREQ(field, "");
}

TEST(CommandLine, RebuiltFromArgvGivesTheArgumentsBack) {
    // The arguments include a program path with a space, an empty argument, spaces, quotes, a tab
    // and a lone quote; the rebuilt line must split back into exactly these.
    const char* argv[] = {"/opt/my prog/drover", "",          "plain", "two words",
                          "say \"hi\"",          "tab\there", "\"",    "-debug"};
    const int argc = sizeof argv / sizeof argv[0];
    std::string saved = Platform_CommandLine();
    Platform_SetArgs(argc, argv);
    const char* line = Platform_CommandLine();
    int count = 0;
    CmdLine_CountFields(line, &count);
    EXPECT_EQ(count, argc) << line;
    for (int i = 0; i < argc; i++) {
        char field[64];
        EXPECT_EQ(CmdLine_GetField(line, i, field, sizeof field), 1);
        EXPECT_STREQ(field, argv[i]) << line;
    }
    (void)saved;
}

TEST(CommandLine, OptionWords) {
    // An option word is a whole field that starts with - or /, in any case. The first field is the
    // program and never counts, and a word inside a longer or quoted path does not count, but a
    // quoted -window does. -unique alone sets four bits.
    const struct {
        const char* line;
        uint32_t bits;
    } cases[] = {
        {"prog", 0},
        {"prog /DEBUG", CORE_OPTION_LOGFILE | CORE_OPTION_VERBOSE},
        {"prog -debug", CORE_OPTION_LOGFILE | CORE_OPTION_VERBOSE},
        {"prog debug", 0},
        {"prog -debugx", 0},
        {"prog -unique",
         CORE_OPTION_LOGFILE | CORE_OPTION_VERBOSE | CORE_OPTION_APPEND | CORE_OPTION_DATED},
        {"prog -window -TimeStamp /append -externalprint",
         CORE_OPTION_CONSOLE | CORE_OPTION_TIMESTAMP | CORE_OPTION_APPEND | CORE_OPTION_EXTERNAL},
        {"prog SavePath=/home/me/window", 0},
        {"prog \"/home/me/-debug\" /srv/window", 0},
        {"/usr/bin/-window", 0},
        {"prog \"-window\"", CORE_OPTION_CONSOLE},
    };
    for (const auto& c : cases) {
        // bits starts at 0xFFFF, which shows that the parser sets the word rather than adding to
        // it.
        uint32_t bits = 0xFFFF;
        EXPECT_EQ(Core_ParseOptions(c.line, &bits), 1);
        EXPECT_EQ(bits, c.bits) << c.line;
    }
}

// ---- Clocks and minute stamps ------------------------------------------------------------

TEST(Clock, MinuteStampsRoundTripFrom1970To2099) {
    // Midnight on 1 January 1970 gives 1440, with months counted from 0 and years from 1900.
    EXPECT_EQ(Time_ToMinutes(0, 0, 0, 1, 70), 1440);
    // previous starts at 23:59 on 31 December 1969, one minute before the first day in the loop
    // begins.
    int previous = Time_ToMinutes(23, 59, 11, 31, 69);
    for (int years = 70; years <= 199; years++) {
        for (int month = 0; month < 12; month++) {
            static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            // Every fourth year is a leap year, which holds for all of 1970 to 2099 because 2000
            // is one.
            int days = lengths[month] + (month == 1 && years % 4 == 0 ? 1 : 0);
            for (int day = 1; day <= days; day++) {
                int stamp = Time_ToMinutes(17, 42, month, day, years);
                // Stamps run on without gaps: 17:42 on a day is 17*60 + 42 + 1 minutes after 23:59
                // on the day before.
                ASSERT_EQ(stamp, previous + 17 * 60 + 42 + 1)
                    << years << "/" << month << "/" << day;
                int h, m, mo, d, y;
                Time_FromMinutes(stamp, &h, &m, &mo, &d, &y);
                ASSERT_EQ(y, years);
                ASSERT_EQ(mo, month);
                ASSERT_EQ(d, day);
                ASSERT_EQ(h, 17);
                ASSERT_EQ(m, 42);
                // Moves previous to 23:59 on this day.
                previous = stamp + (23 - 17) * 60 + (59 - 42);
            }
        }
    }
    int h, m, mo, d, y;
    Time_FromMinutes(Time_ToMinutes(0, 0, 2, 1, 108), &h, &m, &mo, &d, &y);
    // Month 2, day 1 of year 108 reads back as 1 March 2008, just after a leap day.
    EXPECT_EQ(y * 10000 + mo * 100 + d, 108 * 10000 + 2 * 100 + 1) << "1 March 2008";
}

static uint64_t fiftyDays(void) {
    // 50 days and 250 ms, in milliseconds, which is more than 32 bits of milliseconds can hold.
    return 50ull * 86400 * 1000 + 250;
}

TEST(Clock, EngineClockDoesNotWrap) {
    Platform_SetTickSource(fiftyDays);
    EXPECT_DOUBLE_EQ(Time_Seconds(), 50.0 * 86400 + 0.25);
    // A null source returns to the real tick, and a 5 ms sleep must move it on by at least 4 ms.
    Platform_SetTickSource(nullptr);
    double a = Time_Seconds();
    Platform_SleepMs(5);
    EXPECT_GE(Time_Seconds(), a + 0.004);
    EXPECT_GT(Time_PreciseSeconds(), 0.0);
}

TEST(Clock, NowMinutesFollowsLocalTime) {
    Platform_SetTimeSource(may2008);
    // Time_NowMinutes takes local time from the time source: 2 May 2008 at 13:04, where month 4
    // counts from 0.
    EXPECT_EQ(Time_NowMinutes(), Time_ToMinutes(13, 4, 4, 2, 108));
    Platform_SetTimeSource(nullptr);
}

// ---- Mutex and Event ---------------------------------------------------------------------

TEST_F(CoreTest, UnbalancedReleaseIsRefusedAndTheLockStillWorks) {
    Core_SetOptions(logIn("mutex.log").c_str(), CORE_OPTION_LOGFILE);
    Mutex* mutex = nullptr;
    Mutex_Create(&mutex);
    // Releasing a mutex that no one holds returns 0 and logs the unbalanced release.
    EXPECT_EQ(MUTEX_UNLOCK(mutex), 0);
    EXPECT_NE(readFile(folder / "mutex.log").find("Unbalanced mutex release (0:2:1)"),
              std::string::npos);
    // A timeout of 0 takes a free mutex at once. A second lock from the same holder times out
    // after 30 ms, because the mutex is not taken twice.
    EXPECT_EQ(Mutex_Lock(mutex, 0, __FILE__, __LINE__), 1);
    EXPECT_EQ(Mutex_Lock(mutex, 30, __FILE__, __LINE__), 0) << "only one holder";
    EXPECT_EQ(MUTEX_UNLOCK(mutex), 1);
    Mutex_Delete(&mutex);
    EXPECT_EQ(mutex, nullptr);
}

TEST(Mutex, ContendedThreadsAllFinish) {
    Mutex* mutex = nullptr;
    Mutex_Create(&mutex);
    const int threads = 6, rounds = 20000;
    long counter = 0;
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        // Each thread adds to a plain counter under the lock, rounds times, so any lapse in
        // exclusion shows in the total.
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                // Mix waits without end and short timed waits, which retry.
                if ((i + t) % 3 == 0) {
                    while (!Mutex_Lock(mutex, 1, __FILE__, __LINE__)) {
                    }
                } else {
                    MUTEX_LOCK(mutex);
                }
                counter++;
                if (i % 97 == 0) std::this_thread::yield();
                MUTEX_UNLOCK(mutex);
            }
            finished++;
        });
    }
    // A lost wake-up leaves a thread asleep while the lock is free.
    uint64_t deadline = Platform_TickMs() + 120000;
    // The 120-second bound turns a thread that never wakes into a failure before the join, which
    // would otherwise block forever.
    while (finished.load() < threads && Platform_TickMs() < deadline)
        Platform_SleepMs(10);
    ASSERT_EQ(finished.load(), threads) << "a waiter never woke up";
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(counter, (long)threads * rounds);
    Mutex_Delete(&mutex);
}

TEST(Event, ManualResetWaits) {
    Event* event = nullptr;
    ASSERT_EQ(Event_Create(&event), 1);
    int signalled = -1;
    // Event_Wait returns 1 even when it times out. signalled reports the state, which is 0 after
    // 20 ms with no set.
    EXPECT_EQ(Event_Wait(event, &signalled, 20, __FILE__, __LINE__), 1);
    EXPECT_EQ(signalled, 0);
    std::thread setter([&] {
        Platform_SleepMs(20);
        Event_Set(event, 1);
    });
    // A timeout of -1 waits without end until the other thread sets the event.
    EXPECT_EQ(Event_Wait(event, &signalled, -1, __FILE__, __LINE__), 1);
    EXPECT_EQ(signalled, 1);
    setter.join();
    EXPECT_EQ(Event_Wait(event, &signalled, 0, __FILE__, __LINE__), 1);
    EXPECT_EQ(signalled, 1) << "waiting does not clear it";
    // Only Event_Set with 0 clears the event.
    Event_Set(event, 0);
    EXPECT_EQ(Event_Wait(event, &signalled, 0, __FILE__, __LINE__), 1);
    EXPECT_EQ(signalled, 0);
    Event_Delete(&event);
    EXPECT_EQ(event, nullptr);
}
