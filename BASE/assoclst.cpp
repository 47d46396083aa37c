#include "BASE/assoclst.h"

#include <cstring>

#include "runtime/crc32.h"
#include "runtime/pool.h"
#include "runtime/vela-core.h"

static const char AssocListTag[] = "assoclst.cpp";

struct AssocListEntry {
    uint32_t hash; // of the name without letter case, to skip most comparisons
    char name[ASSOCLIST_TEXT_MAX + 1];
    char value[ASSOCLIST_TEXT_MAX + 1];
    AssocListEntry* next;
};

struct AssocList {
    const char* ClassHandle;
    Pool* entries;
    AssocListEntry* first;
    AssocListEntry* last;
    int count;
};
CLASS_HANDLE_FIRST(AssocList);

int AssocList_Create(AssocList** list) {
    CHECK_POINTER(list);
    AssocList* created = MEMORY_NEW(AssocList);
    created->ClassHandle = AssocListTag;
    POOL_CREATE(&created->entries);
    Pool_SetMemberSize(created->entries, sizeof(AssocListEntry));
    Pool_SetGrowCount(created->entries, 10);
    *list = created;
    return 1;
}

void AssocList_Delete(AssocList** list) {
    CHECK_POINTER(list);
    CHECK_HANDLE(*list, AssocListTag);
    Pool_Reset((*list)->entries);
    Pool_Delete(&(*list)->entries);
    *list = (AssocList*)MEMORY_FREE(*list, sizeof(AssocList));
}

static uint32_t hashNoCase(const char* text) {
    uint32_t hash = 0;
    Crc32_String(text, 0, &hash);
    return hash;
}

static AssocListEntry* findName(AssocList* list, const char* name) {
    uint32_t hash = hashNoCase(name);
    for (AssocListEntry* entry = list->first; entry; entry = entry->next)
        if (entry->hash == hash && String_EqualNoCase(entry->name, name)) return entry;
    return nullptr;
}

// Copies a whole text or nothing: 0 and an empty buffer when it does not fit.
static int copyWhole(char* buffer, int size, const char* text) {
    if (size < 1) return 0;
    buffer[0] = 0;
    size_t length = strlen(text);
    if (length >= (size_t)size) return 0;
    memcpy(buffer, text, length + 1);
    return 1;
}

int AssocList_Set(AssocList* list, const char* name, const char* value) {
    CHECK_HANDLE(list, AssocListTag);
    CHECK_POINTER(name);
    CHECK_POINTER(value);
    if (strlen(name) > ASSOCLIST_TEXT_MAX || strlen(value) > ASSOCLIST_TEXT_MAX) {
        Debug_Print("Name or value too long - skipped (%d, %d > %d)\n", (int)strlen(name),
                    (int)strlen(value), (int)ASSOCLIST_TEXT_MAX);
        return 0;
    }
    AssocListEntry* entry = findName(list, name);
    if (entry) return copyWhole(entry->value, sizeof entry->value, value);
    if (list->count >= ASSOCLIST_MAX_COUNT) {
        Debug_Print("Association list full (%d) - skipped [%s]\n", list->count, name);
        return 0;
    }
    entry = MEMORY_NEW(AssocListEntry);
    copyWhole(entry->name, sizeof entry->name, name);
    entry->hash = hashNoCase(name);
    copyWhole(entry->value, sizeof entry->value, value);
    if (list->last)
        list->last->next = entry;
    else
        list->first = entry;
    list->last = entry;
    list->count++;
    return 1;
}

int AssocList_Get(AssocList* list, const char* name, char* buffer, int size) {
    CHECK_HANDLE(list, AssocListTag);
    CHECK_POINTER(name);
    CHECK_POINTER(buffer);
    if (size > 0) buffer[0] = 0;
    AssocListEntry* entry = findName(list, name);
    if (!entry) return 0;
    return copyWhole(buffer, size, entry->value);
}

int AssocList_GetCount(AssocList* list, int* count) {
    CHECK_HANDLE(list, AssocListTag);
    CHECK_POINTER(count);
    *count = list->count;
    return 1;
}

int AssocList_GetFirst(AssocList* list, AssocListEntry** entry) {
    CHECK_HANDLE(list, AssocListTag);
    CHECK_POINTER(entry);
    *entry = list->first;
    return list->first != nullptr;
}

int AssocList_GetNext(AssocList* list, AssocListEntry* entry, AssocListEntry** next) {
    CHECK_HANDLE(list, AssocListTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(next);
    *next = entry->next;
    return entry->next != nullptr;
}

int AssocList_GetEntry(AssocList* list, AssocListEntry* entry, char* name, int nameSize,
                       char* value, int valueSize) {
    CHECK_HANDLE(list, AssocListTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(name);
    CHECK_POINTER(value);
    if (copyWhole(name, nameSize, entry->name) && copyWhole(value, valueSize, entry->value))
        return 1;
    if (nameSize > 0) name[0] = 0;
    if (valueSize > 0) value[0] = 0;
    return 0;
}
