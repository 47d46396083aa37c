/*
 * Keeps URL entries in a TextList, each entry carrying the URL, a second text, a counter and a
 * flag. Add checks the length first, then whether the URL is present, then whether there is room,
 * and only then appends. The setters and getters act on entries the caller reached through
 * GetFirst, GetLast, GetNext or PickLowest. No function here unlinks a single entry; only Clear
 * and Delete remove entries.
 */
#include "BASE/urllist.h"

#include <cstring>

#include "BASE/textlist.h"
#include "runtime/vela-core.h"

static const char URLListTag[] = "urllist.cpp";

// Entries are chained through Next starting from the list's First; GetNext, Dump and PickLowest
// all follow that chain.
struct URLListEntry {
    int counter;
    int flag;
    // Each text holds up to URLLIST_TEXT_MAX characters plus its terminator, which is why Add and
    // SetExtra refuse longer text instead of storing it cut.
    char url[URLLIST_TEXT_MAX + 1];
    char extra[URLLIST_TEXT_MAX + 1];
    URLListEntry* Next;
    uint32_t Hash; // of the URL without letter case
};

struct URLList {
    const char* ClassHandle;
    TextList<URLListEntry> entries;
};
CLASS_HANDLE_FIRST(URLList);

int URLList_Create(URLList** list) {
    CHECK_POINTER(list);
    URLList* created = MEMORY_NEW(URLList);
    created->ClassHandle = URLListTag;
    TextList_Create(&created->entries, 10);
    *list = created;
    return 1;
}

void URLList_Delete(URLList** list) {
    CHECK_POINTER(list);
    CHECK_HANDLE(*list, URLListTag);
    TextList_Delete(&(*list)->entries);
    *list = (URLList*)MEMORY_FREE(*list, sizeof(URLList));
}

int URLList_Clear(URLList* list) {
    CHECK_HANDLE(list, URLListTag);
    TextList_Clear(&list->entries);
    return 1;
}

int URLList_Add(URLList* list, const char* url) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(url);
    size_t length = strlen(url);
    // A URL of exactly URLLIST_TEXT_MAX characters still fits, because the memcpy below copies
    // length + 1 bytes into an array of URLLIST_TEXT_MAX + 1.
    if (length > URLLIST_TEXT_MAX) {
        Debug_Print("URL too long - skipped (%d > %d)\n", (int)length, (int)URLLIST_TEXT_MAX);
        return 0;
    }
    // Presence is tested before capacity, so adding a URL that is already present returns 1 even
    // when the list is full.
    if (TextList_Find(&list->entries, url, [](const URLListEntry* e) { return e->url; })) {
        Debug_Print("Duplicate string - skipped [%s]\n", url);
        return 1;
    }
    if (list->entries.Count >= URLLIST_MAX_COUNT) {
        Debug_Print("URL list full (%d) - skipped [%s]\n", list->entries.Count, url);
        return 0;
    }
    Debug_Print("New URL [%s]\n", url);
    URLListEntry* entry = TextList_Append(&list->entries, url);
    memcpy(entry->url, url, length + 1);
    entry->flag = 1;
    return 1;
}

int URLList_SetExtra(URLList* list, URLListEntry* entry, const char* text) {
    CHECK_HANDLE(list, URLListTag);
    // The entry is not checked against the list; callers pass one they obtained from this list.
    CHECK_POINTER(entry);
    CHECK_POINTER(text);
    size_t length = strlen(text);
    if (length > URLLIST_TEXT_MAX) {
        Debug_Print("URL text too long - skipped (%d > %d)\n", (int)length, (int)URLLIST_TEXT_MAX);
        return 0;
    }
    // Copying length + 1 bytes replaces the whole previous text, terminator included; a refused
    // text leaves the old one in place.
    memcpy(entry->extra, text, length + 1);
    return 1;
}

int URLList_SetCounter(URLList* list, URLListEntry* entry, int counter) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(entry);
    entry->counter = counter;
    return 1;
}

int URLList_SetFlag(URLList* list, URLListEntry* entry, int flag) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(entry);
    entry->flag = flag;
    return 1;
}

// Only entries that take part can be picked, so an owner that disables
// entries through their flags never gets a disabled one back.
int URLList_PickLowest(URLList* list, int flaggedOnly, URLListEntry** picked) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(picked);
    URLListEntry* lowest = nullptr;
    for (URLListEntry* entry = list->entries.First; entry; entry = entry->Next) {
        if (flaggedOnly && entry->flag != 1) continue;
        // Strict less-than keeps the earlier entry on a tie: counters 3, 1, 1 give the second
        // entry.
        if (!lowest || entry->counter < lowest->counter) lowest = entry;
        // The scan ends at the first taking-part entry whose counter is 0 or below and returns it
        // without looking at later entries.
        if (lowest->counter <= 0) break;
    }
    // For an empty list, or with flaggedOnly and no flag equal to 1, *picked is left untouched.
    if (!lowest) return 0;
    *picked = lowest;
    return 1;
}

int URLList_Dump(URLList* list) {
    CHECK_HANDLE(list, URLListTag);
    int position = 1;
    // Positions in the log lines count from 1, not 0.
    for (URLListEntry* entry = list->entries.First; entry; entry = entry->Next, position++)
        Debug_Print("String %d: (%d) %s\n", position, entry->counter, entry->url);
    return 1;
}

int URLList_GetCount(URLList* list, int* count) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(count);
    *count = list->entries.Count;
    return 1;
}

int URLList_GetFirst(URLList* list, URLListEntry** entry) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(entry);
    *entry = list->entries.First;
    // On an empty list *entry is still written, as null, and the result is 0.
    return list->entries.First != nullptr;
}

int URLList_GetLast(URLList* list, URLListEntry** entry) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(entry);
    *entry = list->entries.Last;
    return list->entries.Last != nullptr;
}

int URLList_GetNext(URLList* list, URLListEntry* entry, URLListEntry** next) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(next);
    *next = entry->Next;
    // At the last entry *next becomes null and the result is 0, which ends a GetFirst/GetNext
    // walk.
    return entry->Next != nullptr;
}

int URLList_GetURL(URLList* list, URLListEntry* entry, const char** url) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(url);
    *url = entry->url;
    return 1;
}

int URLList_CopyURL(URLList* list, URLListEntry* entry, char* buffer, int size) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(buffer);
    return String_CopyWhole(buffer, size, entry->url, strlen(entry->url));
}

int URLList_GetExtra(URLList* list, URLListEntry* entry, const char** text) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(text);
    *text = entry->extra;
    return 1;
}

int URLList_GetCounter(URLList* list, URLListEntry* entry, int* counter) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(counter);
    *counter = entry->counter;
    return 1;
}

int URLList_GetFlag(URLList* list, URLListEntry* entry, int* flag) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(flag);
    *flag = entry->flag;
    return 1;
}
