/*
 * Finds a fixed pattern in a byte range by skipping. FastSearch_Init copies the pattern and fills
 * the Skip table. FastSearch_Find then slides a window over the range, jumping by the table entry
 * for the window's last byte and comparing the other bytes only when that entry is 0. Find relies
 * on the Length and Skip that a successful Init left.
 */
#include "skin/fastsrch.h"

#include <cstring>

#include "runtime/vela-core.h"

static uint8_t lowerOf(uint8_t c) {
    return c >= 'A' && c <= 'Z' ? (uint8_t)(c + 32) : c;
}

static uint8_t otherCaseOf(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return (uint8_t)(c + 32);
    if (c >= 'a' && c <= 'z') return (uint8_t)(c - 32);
    return c;
}

int FastSearch_Init(FastSearch* search, const char* pattern, int mode) {
    CHECK_POINTER(search);
    CHECK_POINTER(pattern);
    size_t length = strlen(pattern);
    if (length == 0 || length > FASTSEARCH_MAX_PATTERN) return 0;
    search->Mode = mode;
    search->Length = (int)length;
    memcpy(search->Pattern, pattern, length + 1);
    // Every byte starts at the full length, then each pattern byte gets its distance from the
    // pattern's end; a later occurrence overwrites an earlier one, and in the case-blind mode the
    // letter's other case gets the same value. For "abc": 'a' 2, 'b' 1, 'c' 0, any other byte 3.
    memset(search->Skip, (int)length, sizeof(search->Skip));
    for (size_t j = 0; j < length; j++) {
        uint8_t c = (uint8_t)pattern[j];
        search->Skip[c] = (uint8_t)(length - j - 1);
        if (mode == FASTSEARCH_NO_CASE) search->Skip[otherCaseOf(c)] = search->Skip[c];
    }
    return 1;
}

static int sameByte(const FastSearch* search, uint8_t a, uint8_t b) {
    return a == b || (search->Mode == FASTSEARCH_NO_CASE && lowerOf(a) == lowerOf(b));
}

static int samePrefix(const FastSearch* search, const char* at) {
    for (int i = 0; i < search->Length - 1; i++)
        if (!sameByte(search, (uint8_t)at[i], (uint8_t)search->Pattern[i])) return 0;
    return 1;
}

int FastSearch_Find(const FastSearch* search, const char* start, const char* end,
                    const char** found) {
    CHECK_POINTER(search);
    CHECK_POINTER(found);
    if (!start || !end || end - start < search->Length) return 0;
    if (search->Length == 1) {
        for (const char* at = start; at < end; at++)
            if (sameByte(search, (uint8_t)*at, (uint8_t)search->Pattern[0])) {
                *found = at;
                return 1;
            }
        return 0;
    }
    // `last` is the window's last byte; the pattern's own last byte has a
    // skip of 0 (both cases, in the case-blind mode).
    for (const char* last = start + search->Length - 1; last < end;) {
        uint8_t skip = search->Skip[(uint8_t)*last];
        // Zero marks the pattern's last byte, so the window's ends agree and samePrefix compares
        // only the rest; on a miss the window moves one byte.
        if (skip > 0) {
            last += skip;
            continue;
        }
        const char* first = last - (search->Length - 1);
        if (samePrefix(search, first)) {
            *found = first;
            return 1;
        }
        last++;
    }
    return 0;
}
