#include "skin/fastsrch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Where the search finds the pattern in the text from `from` on; -1 for none.
int positionOf(const char* pattern, int mode, const std::string& text, size_t from = 0) {
    FastSearch search;
    EXPECT_TRUE(FastSearch_Init(&search, pattern, mode));
    const char* found = nullptr;
    if (!FastSearch_Find(&search, text.data() + from, text.data() + text.size(), &found)) return -1;
    return (int)(found - text.data());
}

struct Case {
    const char* Pattern;
    int Mode;
    const char* Text;
    size_t From;
    int Expected;
};

TEST(FastSearch, FindsTheFirstMatchAfterTheStart) {
    const Case cases[] = {
        {"Content-Length:", FASTSEARCH_NO_CASE, "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n", 0, 17},
        {"Content-Length:", FASTSEARCH_EXACT, "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n", 0, -1},
        {"Content-Length:", FASTSEARCH_EXACT, "x\nContent-Length: 5", 0, 2},
        // Only letters fold: ':' and 'Z' differ by the case bit but are not the same.
        {"Length:", FASTSEARCH_NO_CASE, "LengthZ LENGTH:", 0, 8},
        {"ab", FASTSEARCH_NO_CASE, "xxAB", 0, 2},
        {"a", FASTSEARCH_NO_CASE, "xxA", 0, 2},
        {"a", FASTSEARCH_EXACT, "xxA", 0, -1},
        {"aba", FASTSEARCH_EXACT, "abababa", 1, 2}, // a match before the start is not seen
        {"aba", FASTSEARCH_EXACT, "ab", 0, -1},     // text shorter than the pattern
        {"end", FASTSEARCH_EXACT, "the end", 0, 4}, // a match that ends at the text's end
        {"needle", FASTSEARCH_EXACT, "haystack without it", 0, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Expected, positionOf(c.Pattern, c.Mode, c.Text, c.From))
            << c.Pattern << " in " << c.Text;
}

TEST(FastSearch, RefusesEmptyAndOverlongPatterns) {
    FastSearch search;
    EXPECT_FALSE(FastSearch_Init(&search, "", FASTSEARCH_EXACT));
    std::string longest(FASTSEARCH_MAX_PATTERN, 'x');
    EXPECT_TRUE(FastSearch_Init(&search, longest.c_str(), FASTSEARCH_EXACT));
    EXPECT_FALSE(FastSearch_Init(&search, (longest + "x").c_str(), FASTSEARCH_EXACT));
}

// Every match the plain scan finds, the skipping search finds at the same
// place, over texts built from a small alphabet so that near misses abound.
TEST(FastSearch, AgreesWithAPlainScan) {
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7fff; };
    const char alphabet[] = "abAB:";
    for (int round = 0; round < 2000; round++) {
        std::string text, pattern;
        for (int i = 0, n = (int)(next() % 40); i < n; i++)
            text += alphabet[next() % 5];
        for (int i = 0, n = 1 + (int)(next() % 4); i < n; i++)
            pattern += alphabet[next() % 5];
        int mode = (int)(next() % 2);
        int expected = -1;
        for (size_t at = 0; at + pattern.size() <= text.size() && expected < 0; at++) {
            bool same = true;
            for (size_t i = 0; i < pattern.size() && same; i++) {
                char a = text[at + i], b = pattern[i];
                same = mode == FASTSEARCH_EXACT ? a == b : tolower(a) == tolower(b);
            }
            if (same) expected = (int)at;
        }
        ASSERT_EQ(expected, positionOf(pattern.c_str(), mode, text)) << pattern << " in " << text;
    }
}

} // namespace
