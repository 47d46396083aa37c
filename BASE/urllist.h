// A list of unique URLs, each with a counter, a flag and a second text.
//
// URLs that differ only in ASCII letter case count as the same URL: adding
// one that is present is logged and skipped. A new entry starts with counter
// 0, flag 1 and an empty second text. Owners give the counter and the flag
// their own meaning (a tracker's failure rank and enabled flag, a web source's
// id in the second text) and pick the least-counted entry with
// URLList_PickLowest.
//
// URLs and second texts hold at most URLLIST_TEXT_MAX characters; longer ones
// are refused rather than stored cut. The list refuses entries beyond
// URLLIST_MAX_COUNT, since its URLs come from torrents and trackers.
//
// The list has no lock; its owner serialises use.
#pragma once

enum {
    URLLIST_TEXT_MAX = 319,    // characters per URL or second text, terminator not counted
    URLLIST_MAX_COUNT = 10000, // entries per list
};

struct URLList;
struct URLListEntry;

// Create and delete
int URLList_Create(URLList** list);
void URLList_Delete(URLList** list);

// Operate
// 1 when the URL is in the list afterwards (added now or already there); 0
// when it was refused (too long, list full).
int URLList_Add(URLList* list, const char* url);
// Removes every entry.
int URLList_Clear(URLList* list);
int URLList_SetExtra(URLList* list, URLListEntry* entry, const char* text);
int URLList_SetCounter(URLList* list, URLListEntry* entry, int counter);
int URLList_SetFlag(URLList* list, URLListEntry* entry, int flag);
// The entry with the smallest counter, the earliest one among equals; with
// flaggedOnly, only entries whose flag is 1 take part. 0 when no entry takes
// part.
int URLList_PickLowest(URLList* list, int flaggedOnly, URLListEntry** entry);
// Writes one line per entry to the debug log.
int URLList_Dump(URLList* list);

// Query
int URLList_GetCount(URLList* list, int* count);
int URLList_GetFirst(URLList* list, URLListEntry** entry);
int URLList_GetLast(URLList* list, URLListEntry** entry);
int URLList_GetNext(URLList* list, URLListEntry* entry, URLListEntry** next);
int URLList_GetURL(URLList* list, URLListEntry* entry, const char** url);
// 0 and an empty buffer when the URL does not fit.
int URLList_CopyURL(URLList* list, URLListEntry* entry, char* buffer, int size);
int URLList_GetExtra(URLList* list, URLListEntry* entry, const char** text);
int URLList_GetCounter(URLList* list, URLListEntry* entry, int* counter);
int URLList_GetFlag(URLList* list, URLListEntry* entry, int* flag);
