#include "BASE/urllist.h"

#include <cstring>

#include "runtime/crc32.h"
#include "runtime/pool.h"
#include "runtime/vela-core.h"

static const char URLListTag[] = "urllist.cpp";

struct URLListEntry {
    int counter;
    int flag;
    char url[URLLIST_TEXT_MAX + 1];
    char extra[URLLIST_TEXT_MAX + 1];
    URLListEntry* next;
    uint32_t hash; // of the URL without letter case, to skip most comparisons
};

struct URLList {
    const char* ClassHandle;
    Pool* entries;
    URLListEntry* first;
    URLListEntry* last;
    int count;
};
CLASS_HANDLE_FIRST(URLList);

int URLList_Create(URLList** list) {
    CHECK_POINTER(list);
    URLList* created = MEMORY_NEW(URLList);
    created->ClassHandle = URLListTag;
    POOL_CREATE(&created->entries);
    Pool_SetMemberSize(created->entries, sizeof(URLListEntry));
    Pool_SetGrowCount(created->entries, 10);
    *list = created;
    return 1;
}

static void freeEntries(URLList* list) {
    Pool_Reset(list->entries);
    list->first = list->last = nullptr;
    list->count = 0;
}

void URLList_Delete(URLList** list) {
    CHECK_POINTER(list);
    CHECK_HANDLE(*list, URLListTag);
    freeEntries(*list);
    Pool_Delete(&(*list)->entries);
    *list = (URLList*)MEMORY_FREE(*list, sizeof(URLList));
}

int URLList_Clear(URLList* list) {
    CHECK_HANDLE(list, URLListTag);
    freeEntries(list);
    return 1;
}

int URLList_Add(URLList* list, const char* url) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(url);
    size_t length = strlen(url);
    if (length > URLLIST_TEXT_MAX) {
        Debug_Print("URL too long - skipped (%d > %d)\n", (int)length, (int)URLLIST_TEXT_MAX);
        return 0;
    }
    uint32_t hash = 0;
    Crc32_String(url, 0, &hash);
    for (URLListEntry* entry = list->first; entry; entry = entry->next)
        if (entry->hash == hash && String_EqualNoCase(entry->url, url)) {
            Debug_Print("Duplicate string - skipped [%s]\n", url);
            return 1;
        }
    if (list->count >= URLLIST_MAX_COUNT) {
        Debug_Print("URL list full (%d) - skipped [%s]\n", list->count, url);
        return 0;
    }
    Debug_Print("New URL [%s]\n", url);
    URLListEntry* entry = (URLListEntry*)POOL_ALLOC(list->entries, sizeof(URLListEntry));
    memset(entry, 0, sizeof(URLListEntry));
    memcpy(entry->url, url, length + 1);
    entry->hash = hash;
    entry->flag = 1;
    if (list->last)
        list->last->next = entry;
    else
        list->first = entry;
    list->last = entry;
    list->count++;
    return 1;
}

int URLList_SetExtra(URLList* list, URLListEntry* entry, const char* text) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(text);
    size_t length = strlen(text);
    if (length > URLLIST_TEXT_MAX) {
        Debug_Print("URL text too long - skipped (%d > %d)\n", (int)length, (int)URLLIST_TEXT_MAX);
        return 0;
    }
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
    for (URLListEntry* entry = list->first; entry; entry = entry->next) {
        if (flaggedOnly && entry->flag != 1) continue;
        if (!lowest || entry->counter < lowest->counter) lowest = entry;
        if (lowest->counter <= 0) break;
    }
    if (!lowest) return 0;
    *picked = lowest;
    return 1;
}

int URLList_Dump(URLList* list) {
    CHECK_HANDLE(list, URLListTag);
    int position = 1;
    for (URLListEntry* entry = list->first; entry; entry = entry->next, position++)
        Debug_Print("String %d: (%d) %s\n", position, entry->counter, entry->url);
    return 1;
}

int URLList_GetCount(URLList* list, int* count) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(count);
    *count = list->count;
    return 1;
}

int URLList_GetFirst(URLList* list, URLListEntry** entry) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(entry);
    *entry = list->first;
    return list->first != nullptr;
}

int URLList_GetLast(URLList* list, URLListEntry** entry) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(entry);
    *entry = list->last;
    return list->last != nullptr;
}

int URLList_GetNext(URLList* list, URLListEntry* entry, URLListEntry** next) {
    CHECK_HANDLE(list, URLListTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(next);
    *next = entry->next;
    return entry->next != nullptr;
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
    if (size < 1) return 0;
    buffer[0] = 0;
    size_t length = strlen(entry->url);
    if (length >= (size_t)size) return 0;
    memcpy(buffer, entry->url, length + 1);
    return 1;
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
