/*
 * Keeps texts in a singly linked chain of fixed-size entries taken from a pool, in the order they
 * were added. StrList_Add cuts the input at its first zero byte and refuses texts that are too
 * long. It skips texts already present under a letter-case-blind comparison, and refuses new texts
 * once the list is full. Lookups and iteration walk the chain from `first`. Entries are never
 * removed one by one; all of them go when the list is deleted.
 */
#include "BASE/strlist.h"

#include <cstring>

#include "runtime/crc32.h"
#include "runtime/pool.h"
#include "runtime/vela-core.h"

static const char StrListTag[] = "strlist.cpp";

struct StrListEntry {
    uint32_t hash; // of the text without letter case, to skip most comparisons
    char text[STRLIST_TEXT_MAX + 1];
    StrListEntry* next;
};

// `last` lets Add append without walking the chain; `count` is what the STRLIST_MAX_COUNT limit is
// checked against.
struct StrList {
    const char* ClassHandle;
    Pool* entries;
    StrListEntry* first;
    StrListEntry* last;
    int count;
};
CLASS_HANDLE_FIRST(StrList);

int StrList_Create(StrList** list) {
    CHECK_POINTER(list);
    StrList* created = MEMORY_NEW(StrList);
    created->ClassHandle = StrListTag;
    POOL_CREATE(&created->entries);
    Pool_SetMemberSize(created->entries, sizeof(StrListEntry));
    Pool_SetGrowCount(created->entries, 10);
    *list = created;
    return 1;
}

// Resetting and deleting the pool frees every entry, so entry and text pointers handed out by the
// getters are invalid afterwards.
void StrList_Delete(StrList** list) {
    CHECK_POINTER(list);
    CHECK_HANDLE(*list, StrListTag);
    Pool_Reset((*list)->entries);
    Pool_Delete(&(*list)->entries);
    *list = (StrList*)MEMORY_FREE(*list, sizeof(StrList));
}

static uint32_t hashNoCase(const char* text) {
    uint32_t hash = 0;
    Crc32_String(text, 0, &hash);
    return hash;
}

// A linear scan: the cheap hash comparison runs first, so String_EqualNoCase runs only on entries
// whose hash matches.
static StrListEntry* findNoCase(StrList* list, const char* text, uint32_t hash) {
    for (StrListEntry* entry = list->first; entry; entry = entry->next)
        if (entry->hash == hash && String_EqualNoCase(entry->text, text)) return entry;
    return nullptr;
}

int StrList_Add(StrList* list, const char* bytes, int length) {
    CHECK_HANDLE(list, StrListTag);
    CHECK_POINTER(bytes);
    if (length < 0) FATAL("Negative string length (%d)\n", length);
    // The text ends at its first zero byte, as it would once stored.
    const void* zero = memchr(bytes, 0, (size_t)length);
    if (zero) length = (int)((const char*)zero - bytes);
    if (length > STRLIST_TEXT_MAX) {
        Debug_Print("String too long - skipped (%d > %d)\n", length, (int)STRLIST_TEXT_MAX);
        return 0;
    }
    char text[STRLIST_TEXT_MAX + 1];
    memcpy(text, bytes, (size_t)length);
    text[length] = 0;
    uint32_t hash = hashNoCase(text);
    // The duplicate check comes before the full check, so re-adding a present text answers 1 even
    // when the list is full.
    if (findNoCase(list, text, hash)) {
        Debug_Print("Duplicate string - skipped [%s]\n", text);
        return 1;
    }
    if (list->count >= STRLIST_MAX_COUNT) {
        Debug_Print("String list full (%d) - skipped [%s]\n", list->count, text);
        return 0;
    }
    StrListEntry* entry = (StrListEntry*)POOL_ALLOC(list->entries, sizeof(StrListEntry));
    // Zeroing leaves `next` null, so the new entry ends the chain.
    memset(entry, 0, sizeof(StrListEntry));
    memcpy(entry->text, text, (size_t)length + 1);
    entry->hash = hash;
    if (list->last)
        list->last->next = entry;
    else
        list->first = entry;
    list->last = entry;
    list->count++;
    return 1;
}

int StrList_Contains(StrList* list, const char* text) {
    CHECK_HANDLE(list, StrListTag);
    CHECK_POINTER(text);
    for (StrListEntry* entry = list->first; entry; entry = entry->next)
        if (String_Equal(entry->text, text)) return 1;
    return 0;
}

int StrList_GetCount(StrList* list, int* count) {
    CHECK_HANDLE(list, StrListTag);
    CHECK_POINTER(count);
    *count = list->count;
    return 1;
}

int StrList_GetFirst(StrList* list, StrListEntry** entry) {
    CHECK_HANDLE(list, StrListTag);
    CHECK_POINTER(entry);
    *entry = list->first;
    // On an empty list *entry is null and the answer is 0.
    return list->first != nullptr;
}

int StrList_GetNext(StrList* list, StrListEntry* entry, StrListEntry** next) {
    CHECK_HANDLE(list, StrListTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(next);
    *next = entry->next;
    // Answers 0 when `entry` is the last; *next is then null.
    return entry->next != nullptr;
}

int StrList_GetText(StrList* list, StrListEntry* entry, const char** text) {
    CHECK_HANDLE(list, StrListTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(text);
    *text = entry->text;
    return 1;
}

int StrList_CopyText(StrList* list, StrListEntry* entry, char* buffer, int size) {
    CHECK_HANDLE(list, StrListTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(buffer);
    // With no room even for the terminator, the buffer is left untouched.
    if (size < 1) return 0;
    buffer[0] = 0;
    int length = (int)strlen(entry->text);
    // The text and its terminator must fit: "abc" needs a size of at least 4; otherwise the buffer
    // stays empty from the line above.
    if (length >= size) return 0;
    memcpy(buffer, entry->text, (size_t)length + 1);
    return 1;
}
