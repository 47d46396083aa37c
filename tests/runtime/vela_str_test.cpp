// The text toolkit: the formatter's dialect and its typed values, the bound on
// every output, number and duration display, the number readers and the
// comparison, search and case helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "runtime/vela-core.h"
#include "tests/support/log_capture.h"

namespace {

// Wraps each argument with FormatArg_Make, one FormatArg per value, in order.
template <typename... Values> std::vector<FormatArg> values(const Values&... v) {
    return {FormatArg_Make(v)...};
}

struct FormatCase {
    const char* format;
    std::vector<FormatArg> args;
    const char* expected;
};

// Formats into a roomy buffer and checks the count against the text.
std::string formatted(const char* format, const std::vector<FormatArg>& args) {
    // 256 bytes is more than any case here writes, so none of these cases reaches the bound.
    char buffer[256];
    int count = String_FormatList(buffer, sizeof buffer, format, args.data(), (int)args.size());
    EXPECT_EQ(count, (int)strlen(buffer)) << format;
    return buffer;
}

void expectCases(const std::vector<FormatCase>& cases) {
    for (const FormatCase& c : cases)
        EXPECT_EQ(formatted(c.format, c.args), c.expected) << "format: " << c.format;
}

// The exact text written to diagnostics when a format's output reaches the buffer's limit; it ends
// with the format itself.
std::string overrunReport(const char* format) {
    return std::string("\n\nERROR: The next string overran the print buffer!\nLINE: ") + format;
}

const void* address(uintptr_t value) {
    return (const void*)value;
}

} // namespace

// ---- The dialect ----------------------------------------------------------------

TEST(StringFormat, FlagsWidthAndPrecision) {
    // Zero padding goes after the sign, and a minus flag overrides it. The plus flag affects only
    // %d. With #, the 0x prefix comes before the width's padding. %a reads the value as 16.16
    // fixed point: 98304 is 1.5 * 65536, and 0x10001 is 1 + 1/65536, shown as 1.000015. %' puts
    // commas every three digits, hex digits included, and a negative * width left-aligns.
    expectCases({
        {"[%05d]", values(-42), "[-0042]"},
        {"[%5d]", values(-42), "[  -42]"},
        {"[%-5d]", values(42), "[42   ]"},
        {"[%-05d]", values(42), "[42   ]"},
        {"%+d", values(5), "+5"},
        {"%+d", values(-5), "-5"},
        {"[%+5d]", values(5), "[   +5]"},
        {"%+u", values(5), "5"},
        {"%+x", values(255), "ff"},
        {"%.5d", values(-42), "-00042"},
        {"[%8.3d]", values(7), "[     007]"},
        {"%.8X", values(2748), "00000ABC"},
        {"%#x", values(255), "0xff"},
        {"%#X", values(255), "0xFF"},
        {"[%#6x]", values(255), "[0x    ff]"},
        {"[%#-6x]", values(255), "[0xff    ]"},
        {"[%-#6x]", values(255), "[#6x]"}, // flags out of order
        {"%#o", values(8), "010"},
        {"%o %O", values(8, 8), "10 10"},
        {"%U", values(7), "7"},
        {"%p", values(4660), "0x00001234"},
        {"%#p", values(4660), "0x00001234"},
        {"[%12p]", values(4660), "[0x    00001234]"},
        {"%b", values(5), "101"},
        {"%'d", values(1234567), "1,234,567"},
        {"%'d", values(-1234), "-1,234"},
        {"%'d", values(123), "123"},
        {"%'x", values(0x1234567), "1,234,567"},
        {"%a", values(98304), "1.500000"},
        {"%a", values(0x10001), "1.000015"},
        {"[%*d]", values(5, 42), "[   42]"},
        {"[%*d]", values(-5, 42), "[42   ]"},
        {"[%.*d]", values(4, 42), "[0042]"},
        {"[%*.*s]", values(6, 2, "abcdef"), "[    ab]"},
    });
}

TEST(StringFormat, LettersTextsAndSpecialCharacters) {
    expectCases({
        {"%s", values((const char*)nullptr), "NULL"},
        {"%.3s", values("abcdef"), "abc"},
        {"%.0s", values("abcdef"), ""},
        {"%S", values("abc"), "ABC"},
        {"%S", values("a1-z"), "A1-Z"},
        {"[%05s]", values("ab"), "[   ab]"},
        {"[%-4s]", values("ab"), "[ab  ]"},
        {"[%+c]", values('x'), "[x]"},
        {"[%-3c]", values('x'), "[x  ]"},
        {"%q", values(1), "q"},
        {"%q%d", values(7), "q7"}, // an unknown letter takes no value
        {"%0-5d", values(7), "-5d"},
        {"%#-#x", values(7), "#x"},
        {"%Id", values(7), "Id"},
        {"100%%", {}, "100%"},
        {"50%", {}, "50"},
        {"ab%5", values(1), "ab"},
        {"ab%I64", values(1), "ab"},
        {"%ld %lu %hd %zu", values(1L, 2UL, (short)3, (size_t)4), "1 2 3 4"},
        {"\tx", {}, "    x"},
        {"a\tx", {}, "a   x"},
        {"abc\tx", {}, "abc x"},
        {"abcd\tx", {}, "abcd    x"},
        {"%s\tx", values("abcdef"), "abcdef  x"},
    });
}

TEST(StringFormat, FixedPointRoundsHalfUp) {
    // Rounding is half up on the stored binary value. 0.125 is exact, so it gives 0.13, and a
    // carry can add a digit, so 9.96 at one place gives 10.0. Precision stops at nine digits, as
    // %.12f shows. Negative zero prints without a sign, while -0.001 keeps its minus at two
    // places.
    expectCases({
        {"%.2f", values(0.125), "0.13"},
        {"%.2f", values(2.5), "2.50"},
        {"%.0f", values(2.5), "3"},
        {"%.0f", values(-2.5), "-3"},
        {"%.1f", values(0.96), "1.0"},
        {"%.1f", values(9.96), "10.0"},
        {"%.12f", values(1.5), "1.500000000"},
        {"%f", values(1.0), "1.000000"},
        {"%f", values(-0.0), "0.000000"},
        {"%.2f", values(-0.001), "-0.00"},
        // 2.675 is held as 2.67499999999999982..., so half-up still gives .67.
        {"%.2f", values(2.675), "2.67"},
        {"%+.1f", values(2.25), "+2.3"},
        {"[%08.3f]", values(-3.14159), "[-003.142]"},
        {"[%-8.1f]", values(3.14159), "[3.1     ]"},
        {"%'.2f", values(1234567.891), "1,234,567.89"},
        {"%.3f", values(123456789012.0), "123456789012.000"},
    });
}

TEST(StringFormat, ValuesBeyondTheNumberRange) {
    const double infinity = std::numeric_limits<double>::infinity();
    // NaN and the infinities print as nan, inf and -inf, and zero padding becomes spaces.
    // Fixed-point values beyond 64 bits print as 18446744073709551615, the unsigned 64-bit
    // maximum, with their sign. %d of a double saturates to the signed 64-bit range, and NaN gives
    // 0.
    expectCases({
        {"%f", values(std::nan("")), "nan"},
        {"%f", values(infinity), "inf"},
        {"%.2f", values(-infinity), "-inf"},
        {"[%05f]", values(infinity), "[  inf]"},
        {"%.0f", values(1e300), "18446744073709551615"},
        {"%.2f", values(-1e20), "-18446744073709551615.00"},
        {"%d", values(1e30), "9223372036854775807"},
        {"%d", values(-1e30), "-9223372036854775808"},
        {"%d", values(std::nan("")), "0"},
        {"%d", values(infinity), "9223372036854775807"},
    });
}

// ---- Typed values -------------------------------------------------------------------

TEST(StringFormat, ThirtyTwoBitValuesFollowTheDialect) {
    // A 32-bit value takes its sign from the conversion: 0xFFFFFFFF prints -1 under %d, and -1
    // prints 4294967295 under %u and ffffffff under %x. Widened with I64, a signed int is
    // sign-extended and an unsigned one is not, and I64x prints uppercase. %p and %b of a 32-bit
    // value stay 32 bits wide, and char and bool print as numbers.
    expectCases({
        {"%d", values(0xFFFFFFFFu), "-1"},
        {"%u", values(-1), "4294967295"},
        {"%x", values(-1), "ffffffff"},
        {"%d", values(INT_MIN), "-2147483648"},
        {"%I64d", values(-1), "-1"},
        {"%I64x", values(-1), "FFFFFFFFFFFFFFFF"},
        {"%I64d", values(0xFFFFFFFFu), "4294967295"},
        {"%I64x", values(0xFFFFFFFFu), "FFFFFFFF"},
        {"%p", values(-1), "0xFFFFFFFF"},
        {"%b", values(0xFFFFFFFFu), "11111111111111111111111111111111"},
        {"%d %x", values('A', 'A'), "65 41"},
        {"%d", values(true), "1"},
        {"%d", values((unsigned char)200), "200"},
    });
}

TEST(StringFormat, SixtyFourBitValuesKeepTheirValue) {
    // A 64-bit value keeps its own sign: UINT64_MAX prints unsigned even under %d, INT64_MIN
    // prints negative, and (int64_t)-1 prints unsigned under %u. %p grows past eight digits when
    // it needs to. %a of 0x100008000 is 65536 + 0x8000/65536, which is 65536.5.
    expectCases({
        {"%d", values((size_t)5000000000ull), "5000000000"},
        {"%d", values(UINT64_MAX), "18446744073709551615"},
        {"%d", values(INT64_MIN), "-9223372036854775808"},
        {"%u", values((int64_t)-1), "18446744073709551615"},
        {"%x", values((int64_t)0x123456789ll), "123456789"},
        {"%I64d", values((int64_t)-5000000000ll), "-5000000000"},
        {"%I64x", values(0xABCDEF0123ull), "ABCDEF0123"},
        {"%p", values((int64_t)0x123456789ll), "0x123456789"},
        {"%b", values(UINT64_MAX),
         "1111111111111111111111111111111111111111111111111111111111111111"},
        {"%'d", values(UINT64_MAX), "18,446,744,073,709,551,615"},
        {"%a", values((int64_t)0x100008000ll), "65536.500000"},
    });
}

TEST(StringFormat, AddressesAndConversionsAcrossKinds) {
    // %.8X of an address prints every digit and pads to eight, and %p adds 0x, with null giving
    // eight zeros. A text pointer under %x prints its address. %c keeps the low byte (0x141 gives
    // A) or truncates a double (65.9 gives A), and a 0 prints nothing. %s prints numbers in
    // decimal with doubles truncated, an address as %p would, and null as NULL.
    const char* farText = (const char*)address(0xABCDEF012ull);
    expectCases({
        {"%.8X", values(address(0x123456789ABCull)), "123456789ABC"},
        {"%.8X", values(address(0x1234)), "00001234"},
        {"%p", values(address(0x1234)), "0x00001234"},
        {"%p", values(address(0x123456789Aull)), "0x123456789A"},
        {"%p", values(nullptr), "0x00000000"},
        {"%x", values(farText), "abcdef012"},
        {"%d", values(address(0x10)), "16"},
        {"%f", values(7), "7.000000"},
        {"%.1f", values(UINT64_MAX), "18446744073709551615.0"},
        {"%.1f", values('a'), "97.0"},
        {"%c", values(0x141), "A"},
        {"%c", values(65.9), "A"},
        {"[%c]", values(0), "[]"},
        {"%s", values(42), "42"},
        {"%s", values(-42), "-42"},
        {"[%-6s]", values(42), "[42    ]"},
        {"%s", values('z'), "z"},
        {"%s", values(2.9), "2"},
        {"%s", values(address(0x1234)), "0x00001234"},
        {"%s", values(nullptr), "NULL"},
    });
}

TEST(StringFormat, MissingValuesReadAsZero) {
    // A conversion with no value left reads zero or null: 0, NULL, eight zeros for %p, 0.0, no
    // character, and a width of 0 from a missing *.
    expectCases({
        {"%d", {}, "0"},
        {"%s", {}, "NULL"},
        {"%p", {}, "0x00000000"},
        {"%.1f", {}, "0.0"},
        {"[%c]", {}, "[]"},
        {"%d %d %s", values(5), "5 0 NULL"},
        {"[%*d]", {}, "[0]"},
    });
    char buffer[16];
    // A null value list with a count of 0 is accepted; 6 is the length of 0|NULL.
    EXPECT_EQ(String_FormatList(buffer, sizeof buffer, "%d|%s", nullptr, 0), 6);
    EXPECT_STREQ(buffer, "0|NULL");
}

// ---- The bound ----------------------------------------------------------------------

TEST(StringFormat, OutputStaysWithinTheBufferAndReportsOverruns) {
    struct BoundCase {
        int size;
        const char* format;
        std::vector<FormatArg> args;
        const char* expected;
        bool reported;
    };
    // The text keeps at most size - 2 characters, and the count is its length. Reaching that limit
    // is reported even when nothing is dropped: abcdefgh fills 8 of 10 and is reported, while
    // abcdefg is not. Tabs, widths and precisions count toward the limit, including huge or
    // overflowing ones, and a 0x prefix or NULL is cut like any other text. With size 1 or 2, only
    // the terminator is written.
    const std::vector<BoundCase> cases = {
        {10, "%s", values("abcdefghijkl"), "abcdefgh", true},
        {10, "%s", values("abcdefgh"), "abcdefgh", true},
        {10, "%s", values("abcdefg"), "abcdefg", false},
        {10, "\t\t\t", {}, "        ", true},
        {10, "ab\tc", {}, "ab  c", false},
        {10, "%#1000000x", values(255), "0x      ", true},
        {10, "%*d", values(INT_MAX, 5), "        ", true},
        {10, "%-*d", values(INT_MAX, 5), "5       ", true},
        {10, "%.2000000000d", values(5), "00000000", true},
        {10, "%'b", values(UINT64_MAX), "1,111,11", true},
        {10, "%99999999999999999999d", values(1), "        ", true},
        {4, "%s", values((const char*)nullptr), "NU", true},
        {3, "%p", values(1), "0", true},
        {3, "%#x", values(1), "0", true},
        {2, "abc", {}, "", true},
        {1, "abc", {}, "", true},
        {2, "", {}, "", false},
        {1, "%s", values(""), "", false},
    };
    for (const BoundCase& c : cases) {
        char buffer[64];
        // Filling the buffer with # shows any write at or past size.
        memset(buffer, '#', sizeof buffer);
        // Captures the diagnostics of this one call.
        LogCapture diagnostics;
        int count = String_FormatList(buffer, c.size, c.format, c.args.data(), (int)c.args.size());
        SCOPED_TRACE(std::string("format ") + c.format + " size " + std::to_string(c.size));
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(count, (int)strlen(c.expected));
        for (int i = c.size; i < (int)sizeof buffer; i++)
            ASSERT_EQ(buffer[i], '#') << "written at " << i;
        EXPECT_EQ(diagnostics.all(), c.reported ? overrunReport(c.format) : "");
    }
}

// Random formats over every kind of value: whatever the mix, the output never
// passes size - 2 characters, is terminated, and its count is its length.
TEST(StringFormat, RandomFormatsNeverPassTheBound) {
    // The repeated percent signs make conversions frequent, and the other characters cover flags,
    // widths, conversions and tabs.
    const char alphabet[] = "%%%%#-+'0*.123456789dIuxXobpafcsSq64l\tz";
    // The pool spans 32- and 64-bit extremes, huge and NaN doubles, a letter, text, null text, a
    // wide address, null and a negative double.
    const std::vector<FormatArg> pool =
        values(-1, 0xFFFFFFFFu, INT64_MIN, UINT64_MAX, 1e300, -std::nan(""), 'x', "text",
               (const char*)nullptr, address(0x123456789ABCull), nullptr, INT_MAX, -2.5);
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so every run checks the same 20000
    // formats; the low eight bits of each state are dropped.
    auto next = [&seed](uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % range;
    };
    for (int round = 0; round < 20000; round++) {
        char format[24];
        int length = (int)next(sizeof format - 1);
        for (int i = 0; i < length; i++)
            format[i] = alphabet[next(sizeof alphabet - 1)];
        format[length] = 0;
        std::vector<FormatArg> args;
        for (int i = (int)next(6); i > 0; i--)
            args.push_back(pool[next((uint32_t)pool.size())]);
        // Sizes from 0 to 39 include 0, 1 and 2, where no text fits.
        int size = (int)next(40);
        char buffer[48];
        memset(buffer, '#', sizeof buffer);
        int count = String_FormatList(buffer, size, format, args.data(), (int)args.size());
        // For a size of 0, 1 or 2 the count must be 0.
        ASSERT_LE(count, size > 2 ? size - 2 : 0) << format;
        // With size 0 nothing is written, so the buffer is not read for its length.
        if (size > 0) {
            ASSERT_EQ((int)strnlen(buffer, sizeof buffer), count) << format;
        }
        for (int i = size; i < (int)sizeof buffer; i++)
            ASSERT_EQ(buffer[i], '#') << format << " size " << size;
    }
}

TEST(StringFormat, ZeroSizeWritesNothing) {
    char buffer[4] = {'#', '#', '#', '#'};
    LogCapture diagnostics;
    // Size 0 writes nothing yet still reports the overrun, and a negative size also writes
    // nothing.
    EXPECT_EQ(String_Format(buffer, 0, "abc"), 0);
    EXPECT_EQ(std::string(buffer, 4), "####");
    EXPECT_EQ(diagnostics.all(), overrunReport("abc"));
    EXPECT_EQ(String_Format(buffer, -5, ""), 0);
    EXPECT_EQ(std::string(buffer, 4), "####");
}

TEST(StringFormat, VariadicFormMatchesTheList) {
    char buffer[64];
    // 99.95 at one place rounds half up to 100.0, and %% prints a single percent sign; 27 is the
    // length of the whole text.
    int count = String_Format(buffer, sizeof buffer, "%s=%d (%.1f%%) %p", "rate", 12, 99.95,
                              address(0xBEEF));
    EXPECT_STREQ(buffer, "rate=12 (100.0%) 0x0000BEEF");
    EXPECT_EQ(count, 27);
}

// ---- Numbers and durations -----------------------------------------------------------

TEST(StringFormatNumber, GroupsDecimalsAndTrims) {
    struct NumberCase {
        double value;
        int group, decimals, trim;
        const char* expected;
    };
    // Fields are value, group, decimals and trim. Whole numbers round half up (2.5 gives 3),
    // grouping puts commas every three digits, and trim drops trailing zeros and then the point
    // (2.000 gives 2). Decimals outside the range, 9 and -1 here, give no fraction, while 8 is
    // allowed. Values beyond 64 bits show the unsigned 64-bit maximum.
    const NumberCase cases[] = {
        {999, 1, 0, 0, "999"},
        {-123456, 1, 0, 0, "-123,456"},
        {2.5, 1, 0, 0, "3"},
        {1234567, 1, 0, 0, "1,234,567"},
        {1234.56, 1, 2, 0, "1,234.56"},
        {-1234.5, 1, 1, 0, "-1,234.5"},
        {1234567.125, 1, 3, 0, "1,234,567.125"},
        {1.5, 0, 4, 1, "1.5"},
        {2, 0, 3, 1, "2"},
        {2, 0, 3, 0, "2.000"},
        {100, 0, 2, 1, "100"},
        {1234.5, 0, 2, 0, "1234.50"},
        {1000, 0, 9, 1, "1000"}, // out-of-range decimals: no fraction, nothing to trim
        {1000, 0, -1, 0, "1000"},
        {1.23456789, 0, 8, 0, "1.23456789"},
        {1e300, 1, 0, 0, "18,446,744,073,709,551,615"},
    };
    for (const NumberCase& c : cases) {
        char buffer[64];
        EXPECT_EQ(String_FormatNumber(c.value, buffer, sizeof buffer, c.group, c.decimals, c.trim),
                  1);
        EXPECT_STREQ(buffer, c.expected) << c.value << " decimals " << c.decimals;
    }
}

TEST(StringFormatNumber, StaysWithinSmallBuffers) {
    struct SmallCase {
        int group;
        int size;
        const char* expected;
    };
    // 1234567 in 6 bytes is cut to 1,234 when grouped and to 12345 when plain, and a 1-byte buffer
    // gets only the terminator. The byte at size must stay untouched.
    const SmallCase cases[] = {{1, 6, "1,234"}, {0, 6, "12345"}, {1, 1, ""}, {0, 1, ""}};
    for (const SmallCase& c : cases) {
        char buffer[16];
        memset(buffer, '#', sizeof buffer);
        String_FormatNumber(1234567, buffer, c.size, c.group, 0, 0);
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(buffer[c.size], '#');
    }
}

TEST(StringFormatDuration, WorkedResults) {
    struct DurationCase {
        double seconds;
        int style;
        const char* expected;
    };
    // Style values are passed as they stand, and the expected texts show their effects. Negative
    // and NaN seconds read as zero. Minutes are truncated, so 59.4 seconds gives 0m and 89.6 gives
    // 1m. With seconds as the smallest unit, 125.75 gives 6s, while beside milliseconds it gives
    // 5s and 0750ms. A style of 0 gives empty text.
    const DurationCase cases[] = {
        {3725, 1295, " 1h  2m"},
        {0, 1295, " 0m"},
        {3661, 1343, " 1h  1m  1s 0000ms"},
        {694861, 1343, " 1w 1d  1h  1m  1s 0000ms"},
        {0, 1343, "0000ms"},
        {3600, 0x60C, " 1 hour  0 minutes"},
        {7260, 0x60C, " 2 hours  1 minute"},
        {3725, 0x101E, "01 02 05"},
        {-5, 1295, " 0m"},
        {59.4, 1295, " 0m"},
        {89.6, 1295, " 1m"},
        {125.25, 1343, " 2m  5s 0250ms"},
        {125.75, 1343, " 2m  5s 0750ms"}, // seconds beside milliseconds are not rounded up
        {125.75, 0x51F, " 2m  6s"},
        {90061, 0x0D0C, "25h  1m"}, // days and weeks folded into hours
        {61.5, 0x0D20, "61500ms"},  // everything folded into milliseconds
        {86400, 0x0502, "1d"},
        {std::nan(""), 1295, " 0m"},
        {1e30, 0x0D20, "1000000000000000000ms"},
        {3725, 0, ""},
    };
    for (const DurationCase& c : cases) {
        char buffer[64];
        EXPECT_EQ(String_FormatDuration(c.seconds, c.style, buffer, sizeof buffer), 1);
        EXPECT_STREQ(buffer, c.expected) << c.seconds << " style " << c.style;
    }
}

TEST(StringFormatDuration, StaysWithinSmallBuffers) {
    for (int size = 1; size <= 12; size++) {
        char buffer[32];
        memset(buffer, '#', sizeof buffer);
        // For every size from 1 to 12 the text is shorter than size, and no byte at or past size
        // is touched.
        String_FormatDuration(694861, DURATION_ELAPSED, buffer, size);
        EXPECT_LT((int)strlen(buffer), size);
        for (int i = size; i < (int)sizeof buffer; i++)
            ASSERT_EQ(buffer[i], '#') << "size " << size;
    }
}

// ---- Reading numbers ------------------------------------------------------------------

TEST(StringToInt, ReadsDecimalAndHexadecimal) {
    struct IntCase {
        const char* text;
        int64_t expected;
    };
    // 67 zeros followed by 42 make 69 characters, which is still within the reader's length limit.
    const std::string digits69 = std::string(67, '0') + "42";
    // Reading stops at the first character that is not a digit. One sign is allowed, 0x or 0X
    // selects hex, and a leading blank gives 0. Values past 64 bits wrap, and null text gives 0.
    const IntCase cases[] = {
        {"-12abc", -12},
        {"+5", 5},
        {"0x1F", 31},
        {"0Xff", 255},
        {"0xg", 0},
        {" 12", 0},
        {"--5", 0},
        {"5-3", 5},
        {"", 0},
        {"abc", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"18446744073709551615", -1}, // wraps as 64-bit arithmetic
        {"0xFFFFFFFFFFFFFFFF", -1},
        {digits69.c_str(), 42},
        {nullptr, 0},
    };
    for (const IntCase& c : cases)
        EXPECT_EQ(String_ToInt(c.text), c.expected) << (c.text ? c.text : "null");
}

TEST(StringToInt, OverlongTextIsReportedAndReadsZero) {
    // 68 zeros followed by 42 make 70 characters, one more than the 69 accepted above; a 0x prefix
    // with 70 hex digits is likewise too long.
    const std::string decimal = std::string(68, '0') + "42";
    const std::string hex = "0x" + std::string(70, 'f');
    struct LongCase {
        std::string text;
        int64_t (*read)(const char*);
        const char* message;
        std::string echoed;
    };
    auto readFloat = [](const char* text) { return (int64_t)String_ToFloat(text); };
    // The report echoes the first 64 characters inside parentheses, taken after the 0x prefix for
    // hex, and the reader returns 0.
    const LongCase cases[] = {
        {decimal, String_ToInt, "Input AtoI string too large (", decimal.substr(0, 64)},
        {hex, String_ToInt, "Input AtoI string too large (", hex.substr(2, 64)},
        {"1." + std::string(68, '5'), readFloat, "Input AtoF string too large (",
         ("1." + std::string(68, '5')).substr(0, 64)},
    };
    for (const LongCase& c : cases) {
        LogCapture diagnostics;
        EXPECT_EQ(c.read(c.text.c_str()), 0);
        EXPECT_EQ(diagnostics.all(), c.message + c.echoed + ")\n");
    }
}

TEST(StringToFloat, ReadsSignedDecimals) {
    struct FloatCase {
        const char* text;
        double expected;
    };
    const std::string ones69(69, '1');
    // Reading stops at the first character that does not belong, so there is no exponent (1.5e3
    // gives 1.5) and no hex (0x10 gives 0). In 1.2.5 the later point acts as the decimal point,
    // giving 12.5. A lone sign or null text gives 0, and 69 ones still fit the length limit.
    const FloatCase cases[] = {
        {"3.25", 3.25},
        {"+1.5", 1.5},
        {"-0.5", -0.5},
        {".5", 0.5},
        {"0x10", 0},
        {"abc", 0},
        {"12", 12},
        {"1.5e3", 1.5},
        {"1.2.5", 12.5},
        {"0.1", 0.1},
        {"-", 0},
        {nullptr, 0},
        {"123456789.125", 123456789.125},
        {ones69.c_str(), 1.1111111111111111e68},
    };
    for (const FloatCase& c : cases)
        EXPECT_DOUBLE_EQ(String_ToFloat(c.text), c.expected) << (c.text ? c.text : "null");
}

TEST(StringToBool, ReadsWordsOrGivesTheDefault) {
    struct BoolCase {
        const char* text;
        int defaultValue;
        int expected;
    };
    // Words match whole and in any case: yes, on, true and 1, or no, off, false and 0. Anything
    // else, including longer words and a leading space, keeps the default, and the call still
    // returns 1.
    const BoolCase cases[] = {
        {"yes", 0, 1}, {"On", 0, 1},    {"TRUE", 0, 1},      {"1", 0, 1},        {"off", 1, 0},
        {"No", 1, 0},  {"false", 1, 0}, {"0", 1, 0},         {"TRUEXXXX", 7, 7}, {"maybe", 7, 7},
        {"", 5, 5},    {" yes", 5, 5},  {"falsehood", 5, 5},
    };
    for (const BoolCase& c : cases) {
        int value = -1;
        EXPECT_EQ(String_ToBool(c.text, &value, c.defaultValue), 1);
        EXPECT_EQ(value, c.expected) << c.text;
    }
}

TEST(StringHex, BytesFromAndToText) {
    struct HexCase {
        const char* text;
        int capacity;
        std::vector<uint8_t> expected;
    };
    // Fields are text, capacity and the expected bytes. An optional 0x or 0X prefix is skipped and
    // the digits pair into bytes. A character that is not a hex digit counts as 0 (1g gives 0x10),
    // an odd last digit is dropped, and capacity caps the bytes written, here two out of four.
    const HexCase cases[] = {
        {"0x0aFF", 8, {0x0A, 0xFF}},
        {"zz", 8, {0x00}},
        {"1g2", 8, {0x10}},
        {"0X12345678", 2, {0x12, 0x34}},
        {"0x1", 8, {}},
        {"a", 8, {}},
        {"", 8, {}},
        {"abcd", 0, {}},
    };
    for (const HexCase& c : cases) {
        uint8_t out[8] = {};
        int count = -1;
        EXPECT_EQ(String_HexToBytes(c.text, (int)strlen(c.text), out, c.capacity, &count), 1);
        EXPECT_EQ(std::vector<uint8_t>(out, out + count), c.expected) << c.text;
    }

    const uint8_t bytes[] = {0x0A, 0xFF, 0x10};
    struct ToHexCase {
        int size;
        const char* expected;
    };
    // Only whole bytes with room for the terminator are written: 7 characters hold all three
    // bytes, 6 hold two, and 2 hold none, since each byte needs two characters.
    const ToHexCase sizes[] = {{16, "0AFF10"}, {7, "0AFF10"}, {6, "0AFF"}, {2, ""}, {1, ""}};
    for (const ToHexCase& c : sizes) {
        char text[16];
        memset(text, '#', sizeof text);
        EXPECT_EQ(String_BytesToHex(bytes, 3, text, c.size), 1);
        EXPECT_STREQ(text, c.expected) << "size " << c.size;
    }
}

// ---- Copying, comparing and searching ---------------------------------------------------

TEST(StringCopy, CopiesWithinTheSize) {
    struct CopyCase {
        const char* source;
        int size;
        const char* expected;
        int result;
    };
    // The result is 1 only when the whole source fits with its terminator; otherwise the copy is
    // cut to size - 1 characters and the result is 0.
    const CopyCase cases[] = {
        {"abc", 8, "abc", 1}, {"abc", 4, "abc", 1}, {"abcd", 4, "abc", 0},
        {"abc", 1, "", 0},    {"", 1, "", 1},       {"abc", 2, "a", 0},
    };
    for (const CopyCase& c : cases) {
        char buffer[8];
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(String_Copy(buffer, c.source, c.size), c.result) << c.source << " " << c.size;
        EXPECT_STREQ(buffer, c.expected);
    }
    char untouched[2] = {'#', '#'};
    // Size 0 writes nothing.
    EXPECT_EQ(String_Copy(untouched, "a", 0), 0);
    EXPECT_EQ(untouched[0], '#');
}

TEST(StringAppend, BoundedAndUnbounded) {
    char buffer[8] = "ab";
    EXPECT_EQ(String_AppendBounded(buffer, "cd", sizeof buffer), 1);
    EXPECT_STREQ(buffer, "abcd");
    // A bounded append that does not fit fills to size - 1 and returns 0, and appending empty text
    // returns 1 even to a full buffer.
    EXPECT_EQ(String_AppendBounded(buffer, "efghij", sizeof buffer), 0);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(String_AppendBounded(buffer, "x", sizeof buffer), 0);
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(String_AppendBounded(buffer, "", sizeof buffer), 1);

    char roomy[16] = "ab";
    // The unbounded form relies on the destination having room for the joined text.
    EXPECT_EQ(String_Append(roomy, "cdef"), 1);
    EXPECT_STREQ(roomy, "abcdef");
    EXPECT_EQ(String_Length(roomy), 6);
    EXPECT_EQ(String_Length(""), 0);
}

TEST(StringCompare, ExactAndWithoutCase) {
    struct CompareCase {
        int (*compare)(const char*, const char*);
        const char* a;
        const char* b;
        int expected;
    };
    // Exact forms compare bytes, and the NoCase forms fold only ASCII letters, so [ and {, which
    // differ by the same 0x20 as a case pair, stay unequal. An empty prefix or suffix always
    // matches, and a text shorter than the pattern never does.
    const CompareCase cases[] = {
        {String_Equal, "abc", "abc", 1},
        {String_Equal, "abc", "abC", 0},
        {String_Equal, "abc", "abcd", 0},
        {String_EqualNoCase, "Photo.JPG", "photo.jpg", 1},
        {String_EqualNoCase, "abc", "abcd", 0},
        {String_EqualNoCase, "\xC4", "\xE4", 0}, // only ASCII letters have a case
        {String_EqualNoCase, "[", "{", 0},
        {String_StartsWith, "abcdef", "abc", 1},
        {String_StartsWith, "abcdef", "aBc", 0},
        {String_StartsWith, "ab", "abc", 0},
        {String_StartsWith, "ab", "", 1},
        {String_StartsWithNoCase, "ABCdef", "abc", 1},
        {String_StartsWithNoCase, "ab", "abc", 0},
        {String_EndsWithNoCase, "photo.JPG", ".jpg", 1},
        {String_EndsWithNoCase, "jpg", ".jpg", 0},
        {String_EndsWithNoCase, "a.jpgx", ".jpg", 0},
        {String_EndsWithNoCase, "x", "", 1},
    };
    for (const CompareCase& c : cases)
        EXPECT_EQ(c.compare(c.a, c.b), c.expected) << c.a << " / " << c.b;

    // A NUL does not end a counted comparison.
    const char a[] = {'a', 'b', 0, 'c', 'd'};
    const char b[] = {'a', 'b', 0, 'c', 'x'};
    const char upper[] = {'A', 'B', 0, 'C', 'X'};
    // Counted comparisons read past NUL bytes, and a count of 0 compares equal.
    EXPECT_EQ(String_EqualCount(a, b, 4), 1);
    EXPECT_EQ(String_EqualCount(a, b, 5), 0);
    EXPECT_EQ(String_EqualCountNoCase(b, upper, 5), 1);
    EXPECT_EQ(String_EqualCountNoCase(a, upper, 5), 0);
    EXPECT_EQ(String_EqualCount("x", "y", 0), 1);
}

TEST(StringSearch, FirstAndLastOccurrences) {
    const char* text = "abcABCabc";
    struct FindCase {
        int (*find)(const char*, const char*, const char**);
        const char* pattern;
        int expectedOffset; // -1 when not found
    };
    // Fields are the search function, the pattern and the expected offset into abcABCabc. The Last
    // forms return the rightmost match, the NoCase forms fold ASCII case, and a pattern longer
    // than the text is not found.
    const FindCase cases[] = {
        {String_Find, "abc", 0},
        {String_Find, "ABC", 3},
        {String_Find, "cA", 2},
        {String_Find, "abd", -1},
        {String_FindNoCase, "BCa", 1},
        {String_FindLast, "abc", 6},
        {String_FindLast, "ABC", 3},
        {String_FindLast, "abcd", -1},
        {String_FindLastNoCase, "ABC", 6},
        {String_FindLastNoCase, "cab", 5},
        {String_FindLastNoCase, "abcabcabcx", -1},
    };
    for (const FindCase& c : cases) {
        // position starts at text, so a miss must visibly set it to null.
        const char* position = text;
        EXPECT_EQ(c.find(text, c.pattern, &position), c.expectedOffset >= 0 ? 1 : 0) << c.pattern;
        EXPECT_EQ(position, c.expectedOffset >= 0 ? text + c.expectedOffset : nullptr) << c.pattern;
    }

    const char* position = nullptr;
    EXPECT_EQ(String_FindChar(text, 'c', &position), 1);
    EXPECT_EQ(position, text + 2);
    EXPECT_EQ(String_FindLastChar(text, 'c', &position), 1);
    EXPECT_EQ(position, text + 8);
    EXPECT_EQ(String_FindLastChar(text, 'z', &position), 0);
    EXPECT_EQ(position, nullptr);
    EXPECT_EQ(String_HasChar(text, 'B'), 1);
    EXPECT_EQ(String_HasChar(text, 'z'), 0);
    // The terminator is not counted as a character of the text.
    EXPECT_EQ(String_HasChar(text, 0), 0);
}

TEST(StringFindWord, WholeWordsWithoutCase) {
    struct WordCase {
        const char* text;
        char separator;
        const char* word;
        int expected;
    };
    // A word matches only between boundaries. The start and end of the text, whitespace, the given
    // separator and bytes outside ASCII count as boundaries, while other punctuation does not (;
    // when the separator is ,). Matching ignores case, the search goes on after partial matches,
    // and an empty word or text finds nothing.
    const WordCase cases[] = {
        {"alpha beta,gamma", ',', "beta", 1},
        {"alpha beta,gamma", ',', "gamma", 1},
        {"alpha beta,gamma", ',', "ALPHA", 1},
        {"alpha beta,gamma", ',', "alp", 0},
        {"alpha beta,gamma", ',', "eta", 0},
        {"alpha beta;gamma", ',', "beta", 0},
        {"betabeta beta", ',', "beta", 1}, // found after earlier partial matches
        {"x\tword\n", ',', "word", 1},
        {"\xE9word\xE9", ',', "word", 1},
        {"words", ',', "word", 0},
        {"", ',', "word", 0},
        {"a b", ',', "", 0},
    };
    for (const WordCase& c : cases)
        EXPECT_EQ(String_FindWord(c.text, c.separator, c.word), c.expected)
            << c.text << " / " << c.word;
}

TEST(StringCase, UpperLowerAndReverseInPlace) {
    // Only ASCII letters change case, and the reverse works on bytes in place; an empty text is
    // accepted.
    char text[] = "Ab1-z\xE4[";
    EXPECT_EQ(String_Upper(text), 1);
    EXPECT_STREQ(text, "AB1-Z\xE4[");
    EXPECT_EQ(String_Lower(text), 1);
    EXPECT_STREQ(text, "ab1-z\xE4[");
    EXPECT_EQ(String_Reverse(text), 1);
    EXPECT_STREQ(text, "[\xE4z-1ba");
    char empty[] = "";
    EXPECT_EQ(String_Reverse(empty), 1);
    EXPECT_STREQ(empty, "");
}

// ---- Programming errors ------------------------------------------------------------------

TEST(StringDeathTest, NullRequiredPointersAreFatal) {
    char buffer[8];
    int value;
    const char* position;
    // Each required pointer that is null ends the process with code 1 and the NULL-pointer
    // message.
    EXPECT_EXIT(String_Format(nullptr, 8, "x"), testing::ExitedWithCode(1), "Pointer is NULL");
    EXPECT_EXIT(String_FormatList(buffer, 8, nullptr, nullptr, 0), testing::ExitedWithCode(1),
                "Pointer is NULL");
    EXPECT_EXIT(String_Copy(buffer, nullptr, 8), testing::ExitedWithCode(1), "Pointer is NULL");
    EXPECT_EXIT(String_ToBool("yes", nullptr, 0), testing::ExitedWithCode(1), "Pointer is NULL");
    EXPECT_EXIT(String_ToBool(nullptr, &value, 0), testing::ExitedWithCode(1), "Pointer is NULL");
    EXPECT_EXIT(String_Find("abc", "b", nullptr), testing::ExitedWithCode(1), "Pointer is NULL");
    EXPECT_EXIT(String_FindWord(nullptr, ',', "a"), testing::ExitedWithCode(1), "Pointer is NULL");
    EXPECT_EXIT(String_FindLastChar(nullptr, 'a', &position), testing::ExitedWithCode(1),
                "Pointer is NULL");
}
