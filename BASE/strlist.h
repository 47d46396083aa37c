// A list of unique texts, kept in the order they were added.
//
// Each entry holds one text of at most STRLIST_TEXT_MAX characters in a
// fixed field. Texts that differ only in ASCII letter case count as the same
// text: adding one that is already present is logged and skipped. A text too
// long for its field is refused rather than stored cut, and the list refuses
// entries beyond STRLIST_MAX_COUNT, since its texts come from outside.
//
// The list has no lock; its owner serialises use.
#pragma once

enum {
    STRLIST_TEXT_MAX = 319,    // characters per entry, terminator not counted
    STRLIST_MAX_COUNT = 10000, // entries per list
};

struct StrList;
struct StrListEntry;

// Create and delete
int StrList_Create(StrList** list);
void StrList_Delete(StrList** list);

// Operate
// 1 when the text is in the list afterwards (added now or already there); 0
// when it was refused (too long, list full).
int StrList_Add(StrList* list, const char* bytes, int length);

// Query
// 1 when an entry equals the text exactly, letter case included.
int StrList_Contains(StrList* list, const char* text);
int StrList_GetCount(StrList* list, int* count);
int StrList_GetFirst(StrList* list, StrListEntry** entry);
int StrList_GetNext(StrList* list, StrListEntry* entry, StrListEntry** next);
int StrList_GetText(StrList* list, StrListEntry* entry, const char** text);
// 0 and an empty buffer when the text does not fit.
int StrList_CopyText(StrList* list, StrListEntry* entry, char* buffer, int size);
