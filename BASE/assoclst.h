// A list of name/value pairs, kept in the order the names were first set.
//
// Names compare without regard to ASCII letter case, both when a value is
// set (the entry keeps the spelling it was created with) and when it is read.
// Names and values hold at most ASSOCLIST_TEXT_MAX characters each; longer
// ones are refused rather than stored cut, and the list refuses entries beyond
// ASSOCLIST_MAX_COUNT.
//
// The list has no lock; its owner serialises use.
#pragma once

enum {
    ASSOCLIST_TEXT_MAX = 319,    // characters per name or value, terminator not counted
    ASSOCLIST_MAX_COUNT = 10000, // entries per list
};

struct AssocList;
struct AssocListEntry;

// Create and delete
int AssocList_Create(AssocList** list);
void AssocList_Delete(AssocList** list);

// Operate
// Replaces the value of the entry with that name, or appends a new entry.
// 0 when the name or value is too long or the list is full.
int AssocList_Set(AssocList* list, const char* name, const char* value);

// Query
// Empties the buffer, then copies the value named; 0 when there is none or the
// value does not fit (the buffer stays empty).
int AssocList_Get(AssocList* list, const char* name, char* buffer, int size);
int AssocList_GetCount(AssocList* list, int* count);
int AssocList_GetFirst(AssocList* list, AssocListEntry** entry);
int AssocList_GetNext(AssocList* list, AssocListEntry* entry, AssocListEntry** next);
// 0 with both buffers empty when either text does not fit.
int AssocList_GetEntry(AssocList* list, AssocListEntry* entry, char* name, int nameSize,
                       char* value, int valueSize);
