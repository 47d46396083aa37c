// Substring search by skipping (Boyer-Moore-Horspool): the table built from
// the pattern says how far the window may move past each byte, so bytes that
// do not occur in the pattern are passed over a whole pattern length at a
// time. A search value is filled once and used for any number of searches;
// in the case-blind mode only the ASCII letters compare without case.
#pragma once
#include <cstdint>

enum {
    FASTSEARCH_NO_CASE = 0, // ASCII letters compare without regard to case
    FASTSEARCH_EXACT = 1,
    FASTSEARCH_MAX_PATTERN = 254,
};

struct FastSearch {
    int Mode;
    char Pattern[FASTSEARCH_MAX_PATTERN + 1];
    int Length;
    uint8_t Skip[256];
};

// 1, or 0 for an empty pattern or one longer than FASTSEARCH_MAX_PATTERN.
int FastSearch_Init(FastSearch* search, const char* pattern, int mode);
// The first match that starts at or after `start` and ends before `end`:
// 1 with its first byte in *found, 0 when there is none.
int FastSearch_Find(const FastSearch* search, const char* start, const char* end,
                    const char** found);
