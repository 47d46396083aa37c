/*
 * Keeps name/value pairs in fixed-size entries on a TextList, and finds them by name through
 * TextList_Find on each entry's name field. Set refuses any text longer than ASSOCLIST_TEXT_MAX
 * before it touches the list, so every stored text fits its buffer. Get and GetEntry copy out
 * whole texts or nothing, and GetFirst/GetNext walk the entries through their Next links. Every
 * public call first checks the list's class handle.
 */
#include "BASE/assoclst.h"

#include <cstring>

#include "BASE/textlist.h"
#include "runtime/vela-core.h"

static const char AssocListTag[] = "assoclst.cpp";

// One pair. Each text has room for ASSOCLIST_TEXT_MAX characters plus the terminator, so 319
// characters fit and 320 do not.
struct AssocListEntry {
    uint32_t Hash; // of the name without letter case
    char name[ASSOCLIST_TEXT_MAX + 1];
    char value[ASSOCLIST_TEXT_MAX + 1];
    AssocListEntry* Next;
};

struct AssocList {
    const char* ClassHandle;
    TextList<AssocListEntry> entries;
};
CLASS_HANDLE_FIRST(AssocList);

int AssocList_Create(AssocList** list) {
    CHECK_POINTER(list);
    AssocList* created = MEMORY_NEW(AssocList);
    created->ClassHandle = AssocListTag;
    TextList_Create(&created->entries, 10);
    *list = created;
    return 1;
}

void AssocList_Delete(AssocList** list) {
    CHECK_POINTER(list);
    CHECK_HANDLE(*list, AssocListTag);
    TextList_Delete(&(*list)->entries);
    *list = (AssocList*)MEMORY_FREE(*list, sizeof(AssocList));
}

// Returns the matching entry or null; the lambda tells TextList_Find which field holds the key.
static AssocListEntry* findName(AssocList* list, const char* name) {
    return TextList_Find(&list->entries, name, [](const AssocListEntry* e) { return e->name; });
}

// Copies a whole text or nothing: 0 and an empty buffer when it does not fit.
static int copyWhole(char* buffer, int size, const char* text) {
    return String_CopyWhole(buffer, size, text, strlen(text));
}

int AssocList_Set(AssocList* list, const char* name, const char* value) {
    CHECK_HANDLE(list, AssocListTag);
    CHECK_POINTER(name);
    CHECK_POINTER(value);
    // Checked first so that neither text is ever stored cut. Because both texts are at most 319
    // characters here, the copies below always fit.
    if (strlen(name) > ASSOCLIST_TEXT_MAX || strlen(value) > ASSOCLIST_TEXT_MAX) {
        Debug_Print("Name or value too long - skipped (%d, %d > %d)\n", (int)strlen(name),
                    (int)strlen(value), (int)ASSOCLIST_TEXT_MAX);
        return 0;
    }
    AssocListEntry* entry = findName(list, name);
    // An existing name keeps its entry, position and spelling; only its value changes. This path
    // works even when the list is full.
    if (entry) return copyWhole(entry->value, sizeof entry->value, value);
    if (list->entries.Count >= ASSOCLIST_MAX_COUNT) {
        Debug_Print("Association list full (%d) - skipped [%s]\n", list->entries.Count, name);
        return 0;
    }
    // The copy results go unchecked because the length test above guarantees both texts fit.
    entry = TextList_Append(&list->entries, name);
    copyWhole(entry->name, sizeof entry->name, name);
    copyWhole(entry->value, sizeof entry->value, value);
    return 1;
}

int AssocList_Get(AssocList* list, const char* name, char* buffer, int size) {
    CHECK_HANDLE(list, AssocListTag);
    CHECK_POINTER(name);
    CHECK_POINTER(buffer);
    // Emptied first so that a missing name leaves an empty buffer; a size of 0 leaves the buffer
    // untouched.
    if (size > 0) buffer[0] = 0;
    AssocListEntry* entry = findName(list, name);
    if (!entry) return 0;
    return copyWhole(buffer, size, entry->value);
}

int AssocList_GetCount(AssocList* list, int* count) {
    CHECK_HANDLE(list, AssocListTag);
    CHECK_POINTER(count);
    *count = list->entries.Count;
    return 1;
}

int AssocList_GetFirst(AssocList* list, AssocListEntry** entry) {
    CHECK_HANDLE(list, AssocListTag);
    CHECK_POINTER(entry);
    *entry = list->entries.First;
    // Returns 0 on an empty list, which ends a GetFirst/GetNext loop before it starts.
    return list->entries.First != nullptr;
}

int AssocList_GetNext(AssocList* list, AssocListEntry* entry, AssocListEntry** next) {
    CHECK_HANDLE(list, AssocListTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(next);
    *next = entry->Next;
    return entry->Next != nullptr;
}

int AssocList_GetEntry(AssocList* list, AssocListEntry* entry, char* name, int nameSize,
                       char* value, int valueSize) {
    CHECK_HANDLE(list, AssocListTag);
    CHECK_POINTER(entry);
    CHECK_POINTER(name);
    CHECK_POINTER(value);
    // The value is not copied when the name does not fit. Either failure clears both buffers, so
    // the caller never sees half a pair.
    if (copyWhole(name, nameSize, entry->name) && copyWhole(value, valueSize, entry->value))
        return 1;
    if (nameSize > 0) name[0] = 0;
    if (valueSize > 0) value[0] = 0;
    return 0;
}
