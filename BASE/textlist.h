// The list under the name/value list and the URL list: records kept in the
// order they were added, taken from a pool of their own, each found by a text
// key compared without regard to ASCII letter case (a hash of the key skips
// most comparisons). The owner's record type holds `Hash` and `Next` and says
// where its key is; the owner keeps its own checks and messages.
#pragma once
#include <cstdint>
#include <cstring>

#include "runtime/crc32.h"
#include "runtime/pool.h"
#include "runtime/vela-core.h"

template <typename Entry> struct TextList {
    Pool* Entries;
    Entry* First;
    Entry* Last;
    int Count;
};

inline uint32_t TextList_Hash(const char* key) {
    uint32_t hash = 0;
    Crc32_String(key, 0, &hash);
    return hash;
}

template <typename Entry> void TextList_Create(TextList<Entry>* list, int growCount) {
    *list = TextList<Entry>{};
    POOL_CREATE(&list->Entries);
    Pool_SetMemberSize(list->Entries, sizeof(Entry));
    Pool_SetGrowCount(list->Entries, growCount);
}

// Drops every record; the pool stays for new ones.
template <typename Entry> void TextList_Clear(TextList<Entry>* list) {
    Pool_Reset(list->Entries);
    list->First = list->Last = nullptr;
    list->Count = 0;
}

template <typename Entry> void TextList_Delete(TextList<Entry>* list) {
    TextList_Clear(list);
    Pool_Delete(&list->Entries);
}

// The record whose key (`keyOf` gives it) equals `key` but for letter case.
template <typename Entry, typename KeyOf>
Entry* TextList_Find(const TextList<Entry>* list, const char* key, KeyOf keyOf) {
    uint32_t hash = TextList_Hash(key);
    for (Entry* entry = list->First; entry; entry = entry->Next)
        if (entry->Hash == hash && String_EqualNoCase(keyOf(entry), key)) return entry;
    return nullptr;
}

// A zeroed record at the end of the list, hashed under `key` (which the
// caller copies into it).
template <typename Entry> Entry* TextList_Append(TextList<Entry>* list, const char* key) {
    Entry* entry = (Entry*)POOL_ALLOC(list->Entries, sizeof(Entry));
    memset((void*)entry, 0, sizeof(Entry));
    entry->Hash = TextList_Hash(key);
    if (list->Last)
        list->Last->Next = entry;
    else
        list->First = entry;
    list->Last = entry;
    list->Count++;
    return entry;
}
