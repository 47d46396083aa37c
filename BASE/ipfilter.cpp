/*
 * Keeps IPv4 Allow and Deny ranges in a doubly linked list sorted by first address, then last, and
 * answers whether an address is allowed. IPFilter_Add finds the insertion point with
 * findSuccessor, either right after the previously added rule or by scanning the bucket index,
 * then links the rule and updates the index. An identical range only has its action replaced.
 * IPFilter_Check walks from the earliest rule reaching the address's bucket, keeps the narrowest
 * rule that holds the address, and falls back to the default action. Rules come from a pool; every
 * call except Create and the two setters takes the filter's mutex.
 */
#include "BASE/ipfilter.h"

#include <cstring>

#include "runtime/pool.h"
#include "runtime/vela-core.h"

// Passed to CHECK_HANDLE by each public call and stored in ClassHandle by IPFilter_Create.
static const char IPFilterTag[] = "ipfilter.cpp";

// Rules are pool members allocated 100 at a time. Each of the 256 buckets is selected by the top 8
// bits of an address key (shift 24), so 10.x.x.x lands in bucket 10.
enum { RULE_GROW_COUNT = 100, BUCKET_COUNT = 256, BUCKET_SHIFT = 24 };

// One range with both ends included; the keys drive ordering and lookup, while the byte copies
// serve only log output.
struct FilterRule {
    int action;
    uint32_t startKey;
    uint32_t endKey;
    uint8_t start[4];
    uint8_t end[4];
    FilterRule* previous;
    FilterRule* next;
};

// head to tail is the sorted list. count mirrors its length and is capped at IPFILTER_MAX_RULES,
// and fullReported keeps the full message to one print until freeRules.
struct IPFilter {
    const char* ClassHandle;
    Mutex* mutex;
    int trace;
    int defaultAction;
    int fullReported;
    Pool* pool;
    int count;
    FilterRule* head;
    FilterRule* tail;
    FilterRule* lastAdded; // rules often arrive in order: the next one goes after it
    // Per bucket: the first rule in order whose start lies in the bucket, and
    // the first rule in order whose range reaches into the bucket.
    FilterRule* firstStarting[BUCKET_COUNT];
    FilterRule* firstReaching[BUCKET_COUNT];
};
CLASS_HANDLE_FIRST(IPFilter);

// ---- Helpers --------------------------------------------------------------------------

static uint32_t keyOf(const uint8_t address[4]) {
    return ((uint32_t)address[0] << 24) | ((uint32_t)address[1] << 16) |
           ((uint32_t)address[2] << 8) | (uint32_t)address[3];
}

// The address's first byte: 0xC0A8010A lands in bucket 0xC0, which is 192.
static int bucketOf(uint32_t key) {
    return (int)(key >> BUCKET_SHIFT);
}

static const char* actionName(int action) {
    return action ? "Allow" : "Deny";
}

// Rules are ordered by start, then by end.
static int precedes(const FilterRule* rule, uint32_t startKey, uint32_t endKey) {
    // A rule with exactly the given range does not precede it, which is how findSuccessor hands
    // duplicates to addRule.
    return rule->startKey < startKey || (rule->startKey == startKey && rule->endKey < endKey);
}

static void emptyIndex(IPFilter* filter) {
    memset(filter->firstStarting, 0, sizeof(filter->firstStarting));
    memset(filter->firstReaching, 0, sizeof(filter->firstReaching));
}

// Reads next before POOL_FREE releases the rule. Afterwards the list ends, counters and both index
// arrays are reset, leaving an empty filter that can still be used.
static void freeRules(IPFilter* filter) {
    for (FilterRule* rule = filter->head; rule;) {
        FilterRule* next = rule->next;
        POOL_FREE(filter->pool, &rule, sizeof(FilterRule));
        rule = next;
    }
    filter->head = filter->tail = filter->lastAdded = nullptr;
    filter->count = 0;
    filter->fullReported = 0;
    emptyIndex(filter);
}

// The first rule that does not precede the range, or null when every rule
// does; a rule with exactly this range is returned as well.
static FilterRule* findSuccessor(const IPFilter* filter, uint32_t startKey, uint32_t endKey) {
    const FilterRule* last = filter->lastAdded;
    if (last && precedes(last, startKey, endKey) &&
        (!last->next || !precedes(last->next, startKey, endKey)))
        return last->next;
    // Otherwise scans the rules that start in the range's own bucket, from the first in order, and
    // stops when the walk leaves the bucket.
    int bucket = bucketOf(startKey);
    for (FilterRule* rule = filter->firstStarting[bucket];
         rule && bucketOf(rule->startKey) == bucket; rule = rule->next)
        if (!precedes(rule, startKey, endKey)) return rule;
    // No rule of that bucket follows the range, so the successor is the first rule of the next
    // non-empty bucket, or null, meaning the tail.
    for (int later = bucket + 1; later < BUCKET_COUNT; later++)
        if (filter->firstStarting[later]) return filter->firstStarting[later];
    return nullptr;
}

// Inserts before successor, or at the tail when it is null, and moves head or tail when the rule
// lands at an end.
static void linkBefore(IPFilter* filter, FilterRule* rule, FilterRule* successor) {
    rule->next = successor;
    rule->previous = successor ? successor->previous : filter->tail;
    if (rule->previous)
        rule->previous->next = rule;
    else
        filter->head = rule;
    if (successor)
        successor->previous = rule;
    else
        filter->tail = rule;
}

static void noteInIndex(IPFilter* filter, FilterRule* rule) {
    FilterRule** starting = &filter->firstStarting[bucketOf(rule->startKey)];
    if (!*starting || !precedes(*starting, rule->startKey, rule->endKey)) *starting = rule;
    for (int bucket = bucketOf(rule->startKey); bucket <= bucketOf(rule->endKey); bucket++) {
        FilterRule** reaching = &filter->firstReaching[bucket];
        if (!*reaching || !precedes(*reaching, rule->startKey, rule->endKey)) *reaching = rule;
    }
}

// The format must take eight %d and then two %s: the two addresses, the action name and the label.
static void traceRule(const char* format, const uint8_t from[4], const uint8_t to[4], int action,
                      const char* label) {
    Debug_Print(format, from[0], from[1], from[2], from[3], to[0], to[1], to[2], to[3],
                actionName(action), label);
}

// ---- Create and delete ----------------------------------------------------------------

int IPFilter_Create(IPFilter** filter) {
    CHECK_POINTER(filter);
    IPFilter* created = MEMORY_NEW(IPFilter);
    created->ClassHandle = IPFilterTag;
    Mutex_Create(&created->mutex);
    created->defaultAction = IPFILTER_ALLOW;
    // The pool hands out FilterRule-sized blocks and grows by RULE_GROW_COUNT.
    POOL_CREATE(&created->pool);
    Pool_SetMemberSize(created->pool, sizeof(FilterRule));
    Pool_SetGrowCount(created->pool, RULE_GROW_COUNT);
    *filter = created;
    return 1;
}

void IPFilter_Destroy(IPFilter** filter) {
    CHECK_POINTER(filter);
    IPFilter* doomed = *filter;
    CHECK_HANDLE(doomed, IPFilterTag);
    // A failed lock is only logged and teardown goes on. The mutex is deleted only after it is
    // released.
    if (!MUTEX_LOCK(doomed->mutex)) Debug_Print("Unable to lock IP filter mutex\n");
    freeRules(doomed);
    Pool_Delete(&doomed->pool);
    MUTEX_UNLOCK(doomed->mutex);
    Mutex_Delete(&doomed->mutex);
    *filter = (IPFilter*)MEMORY_FREE(doomed, sizeof(IPFilter));
}

// ---- Configure ------------------------------------------------------------------------

int IPFilter_SetDefault(IPFilter* filter, int action) {
    CHECK_HANDLE(filter, IPFilterTag);
    // Any non-zero action counts as Allow.
    filter->defaultAction = action ? IPFILTER_ALLOW : IPFILTER_DENY;
    return 1;
}

int IPFilter_SetTrace(IPFilter* filter, int on) {
    CHECK_HANDLE(filter, IPFilterTag);
    filter->trace = on ? 1 : 0;
    return 1;
}

// ---- Operate --------------------------------------------------------------------------

static int addRule(IPFilter* filter, const uint8_t from[4], const uint8_t to[4], int action,
                   const char* label) {
    // Runs under the mutex taken by IPFilter_Add.
    uint32_t startKey = keyOf(from);
    uint32_t endKey = keyOf(to);
    FilterRule* successor = findSuccessor(filter, startKey, endKey);
    // Same start and same end: only the action changes, so re-adding a range never grows the
    // count, even on a full filter.
    if (successor && successor->startKey == startKey && successor->endKey == endKey) {
        successor->action = action;
        if (filter->trace)
            traceRule("Duplicate filter [%d.%d.%d.%d to %d.%d.%d.%d] [%s] [%s]\n", from, to, action,
                      label);
        return 1;
    }
    // The limit applies only to new ranges. Its message prints once until the rules are cleared.
    if (filter->count >= IPFILTER_MAX_RULES) {
        if (!filter->fullReported)
            Debug_Print("IP filter full (%d rules): further rules are refused\n", filter->count);
        filter->fullReported = 1;
        return 0;
    }
    if (filter->trace)
        Debug_Print("Add filter %d:[%d.%d.%d.%d to %d.%d.%d.%d] [%s] [%s]\n", 0, from[0], from[1],
                    from[2], from[3], to[0], to[1], to[2], to[3], actionName(action), label);
    FilterRule* rule = (FilterRule*)POOL_ALLOC(filter->pool, sizeof(FilterRule));
    // Zeroed so previous and next start out null before linkBefore sets them.
    memset(rule, 0, sizeof(FilterRule));
    rule->action = action;
    rule->startKey = startKey;
    rule->endKey = endKey;
    memcpy(rule->start, from, 4);
    memcpy(rule->end, to, 4);
    linkBefore(filter, rule, successor);
    noteInIndex(filter, rule);
    // Set after linking so that the next findSuccessor can try to append right after this rule.
    filter->lastAdded = rule;
    filter->count++;
    return 1;
}

int IPFilter_Add(IPFilter* filter, const uint8_t from[4], const uint8_t to[4], int action,
                 const char* label) {
    CHECK_HANDLE(filter, IPFilterTag);
    CHECK_POINTER(from);
    CHECK_POINTER(to);
    if (!label) label = "";
    // Normalised before storage so that IPFilter_Check can compare the stored action with
    // IPFILTER_ALLOW.
    action = action ? IPFILTER_ALLOW : IPFILTER_DENY;
    // A one-address range (from equals to) passes. A reversed one is logged and refused without
    // taking the lock.
    if (keyOf(to) < keyOf(from)) {
        Debug_Print("Filter range ends before it starts [%d.%d.%d.%d to %d.%d.%d.%d] [%s]: "
                    "ignored\n",
                    from[0], from[1], from[2], from[3], to[0], to[1], to[2], to[3], label);
        return 0;
    }
    if (!MUTEX_LOCK(filter->mutex)) return 0;
    int added = addRule(filter, from, to, action, label);
    MUTEX_UNLOCK(filter->mutex);
    return added;
}

int IPFilter_AddLocalAddresses(IPFilter* filter, IPFilterAddressSource source) {
    CHECK_HANDLE(filter, IPFilterTag);
    CHECK_POINTER(source);
    uint8_t address[4];
    // Asks the source for indexes 0, 1, and so on, and stops at its first 0 or at
    // IPFILTER_MAX_LOCAL_ADDRESSES. Each address becomes a one-address Deny rule; if one is
    // refused on a full filter, the loop goes on and the result stays 1.
    for (int index = 0; index < IPFILTER_MAX_LOCAL_ADDRESSES && source(index, address); index++)
        IPFilter_Add(filter, address, address, IPFILTER_DENY, "Local IP");
    return 1;
}

int IPFilter_Clear(IPFilter* filter) {
    CHECK_HANDLE(filter, IPFilterTag);
    if (!MUTEX_LOCK(filter->mutex)) return 0;
    freeRules(filter);
    MUTEX_UNLOCK(filter->mutex);
    return 1;
}

// ---- Query ----------------------------------------------------------------------------

// The narrowest rule holding the key; the earliest wins among equals.
static const FilterRule* narrowestHolding(const IPFilter* filter, uint32_t key) {
    const FilterRule* kept = nullptr;
    // Starting at the bucket's earliest reaching rule means a wide rule begun in an earlier bucket
    // is still seen. The walk stops at the first rule starting past the key, since in sorted order
    // no later rule can hold it.
    for (const FilterRule* rule = filter->firstReaching[bucketOf(key)];
         rule && rule->startKey <= key; rule = rule->next) {
        // This rule starts at or before the key but ends before it.
        if (rule->endKey < key) continue;
        if (!kept || rule->endKey - rule->startKey < kept->endKey - kept->startKey) kept = rule;
    }
    return kept;
}

int IPFilter_Check(IPFilter* filter, const uint8_t address[4], int port) {
    CHECK_HANDLE(filter, IPFilterTag);
    CHECK_POINTER(address);
    // A failed lock returns 0, which callers read as denied.
    if (!MUTEX_LOCK(filter->mutex)) return 0;
    const FilterRule* rule = narrowestHolding(filter, keyOf(address));
    // When no rule holds the address, the default decides and nothing is traced.
    int action = rule ? rule->action : filter->defaultAction;
    if (rule && filter->trace)
        Debug_Print("Filter hit (%d.%d.%d.%d:%d) [%d.%d.%d.%d to %d.%d.%d.%d] [%s]\n", address[0],
                    address[1], address[2], address[3], port, rule->start[0], rule->start[1],
                    rule->start[2], rule->start[3], rule->end[0], rule->end[1], rule->end[2],
                    rule->end[3], actionName(action));
    MUTEX_UNLOCK(filter->mutex);
    return action == IPFILTER_ALLOW;
}

int IPFilter_GetCount(IPFilter* filter, int* count) {
    CHECK_HANDLE(filter, IPFilterTag);
    CHECK_POINTER(count);
    if (!MUTEX_LOCK(filter->mutex)) return 0;
    *count = filter->count;
    MUTEX_UNLOCK(filter->mutex);
    return 1;
}

// Walks the list from head, so the output comes sorted by start, then end.
int IPFilter_Dump(IPFilter* filter) {
    CHECK_HANDLE(filter, IPFilterTag);
    if (!MUTEX_LOCK(filter->mutex)) return 0;
    for (const FilterRule* rule = filter->head; rule; rule = rule->next)
        Debug_Print("Filter [%d.%d.%d.%d to %d.%d.%d.%d] [%s]\n", rule->start[0], rule->start[1],
                    rule->start[2], rule->start[3], rule->end[0], rule->end[1], rule->end[2],
                    rule->end[3], actionName(rule->action));
    MUTEX_UNLOCK(filter->mutex);
    return 1;
}
