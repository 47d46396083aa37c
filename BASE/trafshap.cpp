/*
 * Implements a hierarchical token-bucket shaper that decides, packet by packet, whether a caller
 * may send a given number of bytes. A TrafficShape owns a list of rule sets, each a tree of TSRule
 * nodes for one direction and a daily time window, and at most one set per direction is active,
 * picked by the current minute of the day. Leaves earn tokens at their ceiling rate in
 * TrafficShape_Process, and each token change is carried up to every ancestor, so an inner node
 * holds the sum of its subtree. Callers bind a leaf id to a numeric handle, then call
 * TrafficShape_AllowSend; a leaf short of tokens may borrow from other parts of the tree that can
 * lend. Configuration ends with TrafficShape_ApplyRates, and the sending, handle, processing and
 * query calls take the shaper's mutex while the configuration calls do not.
 */
#include "BASE/trafshap.h"

#include <cmath>
#include <cstring>

#include "platform/file.h"
#include "runtime/pool.h"
#include "runtime/vela-core.h"
#include "runtime/winhelpr.h"

// Tags checked by CHECK_HANDLE and CHECK_STRUCT; TrafficShapeTag is also stored as the shaper's
// ClassHandle, and freeing a rule or set clears its tag field.
static const char TrafficShapeTag[] = "trafshap.cpp";
static const char RuleTag[] = "TSRuleStruct";
static const char RuleSetTag[] = "RuleSetStruct";

// DIRECTIONS sizes the per-direction arrays; DEFAULT_WINDOW_END is 23*60+59 = 1439 minutes;
// STARTED_LOGS bounds the table of log paths already truncated in this process.
enum {
    DIRECTIONS = 2,
    RULE_SET_GROW_COUNT = 2,
    PATH_SIZE = 320,
    LINE_SIZE = 1024,
    TIME_TEXT_LIMIT = 16,
    MINUTES_PER_DAY = 1440,
    DEFAULT_WINDOW_END = 23 * 60 + 59,
    STARTED_LOGS = 32,
};

// New rules start at the largest 32-bit value, so gatherFromChildren's minimum over children
// lowers a parent's priority only when some child holds a smaller one.
static const int64_t DefaultPriority = 2147483647;
static const char LogName[] = "trafficshape.log";

// One node of a rule tree; children hang off firstChild and are chained by nextSibling in creation
// order, and an inner node's tokens always move with its leaves through adjustTokens.
struct TSRule {
    const char* StructTag;
    TrafficShapeRuleSet* set;
    TSRule* parent;
    TSRule* firstChild;
    TSRule* nextSibling;
    // Zero marks a leaf; only leaves take traffic and earn tokens.
    int childCount;
    // 1-based position in set->rules, which is the number callers use to address the rule.
    int number;
    char id[TRAFFICSHAPE_ID_SIZE];
    int64_t sent; // this period
    int64_t requested;
    int64_t lastSent; // the last completed period
    int64_t lastRequested;
    uint64_t totalSent;
    uint64_t totalRequested;
    // Effective bytes per second after TrafficShape_ApplyRates; configuredCeiling is bytes for the
    // root and a percent of the root's ceiling for every other rule, and the assured pair works
    // the same way.
    int64_t ceiling;
    int64_t configuredCeiling;
    int64_t assured;
    int64_t configuredAssured;
    int64_t priority;
    // Bytes a leaf may send beyond its tokens, letting tokens go as low as minus this value.
    int64_t overdraft;
    // When 0, lendableTokens reports nothing for this rule, so neither it nor its subtree lends.
    int lend;
    // When 0, allowSendLocked lets the leaf's traffic through without charging tokens.
    int regulated;
    int64_t tokens;
    double fraction; // part of a token earned but not yet whole
};

// A named tree of rules with a direction and a daily window; sets are kept in creation order, and
// the first one whose window holds the current minute becomes active for its direction.
struct TrafficShapeRuleSet {
    const char* StructTag;
    TrafficShape* shaper;
    TrafficShapeRuleSet* next;
    char id[TRAFFICSHAPE_ID_SIZE];
    int priorityMode;
    // windowEnd is exclusive, and an end below the start wraps past midnight (see windowHolds).
    int windowStart; // minutes of the day
    int windowEnd;
    int direction;
    TSRule* root;
    // Grown by doubling in appendRule; parents always precede their children here, which the rate
    // passes rely on.
    TSRule** rules; // by number - 1, in creation order
    int ruleCount;
    int ruleCapacity;
};

// Maps a leaf id to a stable number; leaf[] caches the resolved rule per direction and is cleared
// whenever that direction's active set changes or sets are freed.
struct ShapeHandle {
    ShapeHandle* next;
    int number;
    char id[TRAFFICSHAPE_ID_SIZE];
    TSRule* leaf[DIRECTIONS];
    // Lifetime byte counts for this handle, read by TrafficShape_GetHandleCounters.
    uint64_t requested;
    uint64_t allowed;
};

// Shaper state; the handle list outlives rule sets, so handle numbers stay valid across
// TrafficShape_ClearRules.
struct TrafficShape {
    const char* ClassHandle;
    int enabled;
    int logging;
    int verbose;
    int assuredBorrow;
    double statusInterval;
    Mutex* mutex;
    Pool* setPool;
    TrafficShapeRuleSet* firstSet;
    TrafficShapeRuleSet* lastSet;
    int setCount;
    TrafficShapeRuleSet* active[DIRECTIONS];
    ShapeHandle* firstHandle;
    ShapeHandle* lastHandle;
    int handleCount;
    // Accumulators fed by intervalPassed: periodTime ends a period every second, statusTime prints
    // status every statusInterval seconds.
    double periodTime;
    double statusTime;
    double lastTick;
    // 0 makes the next TrafficShape_Process count no elapsed time and only record lastTick.
    int ticked;
    // Shaper-wide byte totals for both directions, reset after each periodic status print.
    uint64_t allowed;
    uint64_t denied;
    // Empty means the default log next to the program.
    char logPath[PATH_SIZE];
};
CLASS_HANDLE_FIRST(TrafficShape);

// ---- Small helpers --------------------------------------------------------------------

static void checkDirection(int direction) {
    // An invalid direction is fatal, since it would index past the two-entry arrays.
    if (direction != TRAFFICSHAPE_OUTGOING && direction != TRAFFICSHAPE_INCOMING)
        FATAL("TrafficShape direction %d is neither Outgoing nor Incoming\n", direction);
}

static void checkSet(TrafficShape* shaper, TrafficShapeRuleSet* set) {
    CHECK_STRUCT(set, RuleSetTag);
    if (set->shaper != shaper) FATAL("TrafficShape rule set '%s' of another shaper\n", set->id);
}

static int64_t clampRate(double value) {
    // The negated comparison also maps NaN to 0; e.g. -5 gives 0, and anything above
    // TRAFFICSHAPE_MAX_RATE is capped there.
    if (!(value > 0)) return 0;
    if (value > (double)TRAFFICSHAPE_MAX_RATE) return TRAFFICSHAPE_MAX_RATE;
    return (int64_t)value;
}

static int64_t larger(int64_t a, int64_t b) {
    return a > b ? a : b;
}

static int isLeaf(const TSRule* rule) {
    return rule->childCount == 0;
}

// Every change of a leaf's tokens is carried by all its ancestors.
static void adjustTokens(TSRule* rule, int64_t delta) {
    // Walks from the rule up to the root, so a leaf change of -400 lowers every ancestor by 400 as
    // well.
    for (TSRule* at = rule; at; at = at->parent)
        at->tokens += delta;
}

static TSRule* ruleByNumber(TrafficShapeRuleSet* set, int number) {
    // Numbers outside 1..ruleCount, including 0, give nullptr.
    if (number < 1 || number > set->ruleCount) return nullptr;
    TSRule* rule = set->rules[number - 1];
    CHECK_STRUCT(rule, RuleTag);
    return rule;
}

static TSRule* ruleByID(TrafficShapeRuleSet* set, const char* id) {
    // Ids are not checked for uniqueness when rules are added, so the first match in creation
    // order wins.
    for (int index = 0; index < set->ruleCount; index++)
        if (String_Equal(set->rules[index]->id, id)) return set->rules[index];
    return nullptr;
}

// ---- Log file -------------------------------------------------------------------------

static void defaultLogPath(char* path, int size) {
    char folder[PATH_SIZE];
    // Without a program folder the bare file name is used.
    if (!System_GetProgramFolder(folder, sizeof(folder))) folder[0] = 0;
    String_Format(path, size, "%s%s", folder, LogName);
}

// A log file is started afresh the first time it is written in a run; the
// paths already started are shared by every shaper of the process.
static int claimFirstWrite(const char* path) {
    static char started[STARTED_LOGS][PATH_SIZE];
    static int startedCount;
    // The process-wide core lock guards the static table, since each shaper's own mutex covers
    // only that shaper.
    Core_Lock();
    int known = 0;
    for (int index = 0; index < startedCount && !known; index++)
        known = String_Equal(started[index], path);
    // Beyond the table's room a log is appended to: better than losing lines.
    int first = !known && startedCount < STARTED_LOGS;
    if (first) String_Copy(started[startedCount++], path, PATH_SIZE);
    Core_Unlock();
    return first;
}

// Opens, writes and closes the file for every line, picking the shaper's path or the default.
static void writeLogLine(TrafficShape* shaper, const char* line) {
    char path[PATH_SIZE];
    if (shaper->logPath[0])
        String_Copy(path, shaper->logPath, sizeof(path));
    else
        defaultLogPath(path, sizeof(path));
    int first = claimFirstWrite(path);
    // The first write of the run truncates the file; later writes append.
    int flags = PLATFORM_OPEN_WRITE | PLATFORM_OPEN_CREATE |
                (first ? PLATFORM_OPEN_TRUNCATE : PLATFORM_OPEN_APPEND);
    PlatformFile file = PLATFORM_FILE_NONE;
    int error = 0;
    // An open failure drops the line silently.
    if (!Platform_FileOpen(path, flags, &file, &error)) return;
    static const char FirstLine[] = "TrafficShape_InternalDebugPrint::First\n";
    // The marker line heads each freshly truncated log.
    if (first) Platform_FileWrite(file, FirstLine, sizeof(FirstLine) - 1, nullptr);
    Platform_FileWrite(file, line, (size_t)String_Length(line), nullptr);
    Platform_FileClose(&file);
}

void TrafficShape_InternalDebugPrintList(TrafficShape* shaper, int verboseOnly, const char* format,
                                         const FormatArg* args, int count) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    CHECK_POINTER(format);
    // Nothing is written while logging is off, and verbose-only lines also need the verbose
    // switch.
    if (!shaper->logging || (verboseOnly && !shaper->verbose)) return;
    char line[LINE_SIZE];
    String_FormatList(line, sizeof(line), format, args, count);
    writeLogLine(shaper, line);
}

// Faults of the configuration go to the debug log, and to the shaper's own log.
template <typename... Values>
static void reportError(TrafficShape* shaper, const char* format, const Values&... values) {
    Debug_Print(format, values...);
    TrafficShape_InternalDebugPrint(shaper, 0, format, values...);
}

// ---- Freeing --------------------------------------------------------------------------

static void freeRuleSet(TrafficShape* shaper, TrafficShapeRuleSet* set) {
    // Each rule record is freed by its size, then the pointer array by its full capacity, then the
    // set goes back to the pool.
    for (int index = 0; index < set->ruleCount; index++) {
        set->rules[index]->StructTag = nullptr;
        MEMORY_FREE(set->rules[index], sizeof(TSRule));
    }
    if (set->rules) MEMORY_FREE(set->rules, (int64_t)set->ruleCapacity * (int64_t)sizeof(TSRule*));
    set->StructTag = nullptr;
    POOL_FREE(shaper->setPool, &set, sizeof(TrafficShapeRuleSet));
}

static void forgetLeaves(TrafficShape* shaper, int direction) {
    // Clearing cached leaves makes leafOf resolve each handle's id again in the newly active set.
    for (ShapeHandle* handle = shaper->firstHandle; handle; handle = handle->next)
        handle->leaf[direction] = nullptr;
}

static void freeRuleSets(TrafficShape* shaper) {
    // next is read before the set is freed.
    for (TrafficShapeRuleSet* set = shaper->firstSet; set;) {
        TrafficShapeRuleSet* next = set->next;
        freeRuleSet(shaper, set);
        set = next;
    }
    shaper->firstSet = shaper->lastSet = nullptr;
    shaper->setCount = 0;
    // Active pointers and cached leaves are cleared so no handle keeps a pointer into freed rules;
    // the handles themselves remain.
    for (int direction = 0; direction < DIRECTIONS; direction++) {
        shaper->active[direction] = nullptr;
        forgetLeaves(shaper, direction);
    }
}

static void freeHandles(TrafficShape* shaper) {
    // Handles are freed only here, at destruction, so handle numbers are never reused during a
    // shaper's life.
    for (ShapeHandle* handle = shaper->firstHandle; handle;) {
        ShapeHandle* next = handle->next;
        MEMORY_FREE(handle, sizeof(ShapeHandle));
        handle = next;
    }
    shaper->firstHandle = shaper->lastHandle = nullptr;
    shaper->handleCount = 0;
}

// ---- Create and delete ----------------------------------------------------------------

int TrafficShape_Create(TrafficShape** shaper) {
    CHECK_POINTER(shaper);
    // Verbose output and a five-second status interval are switched on here; the pool hands out
    // rule-set records, growing by two at a time.
    TrafficShape* created = MEMORY_NEW(TrafficShape);
    created->ClassHandle = TrafficShapeTag;
    created->verbose = 1;
    created->statusInterval = 5.0;
    Mutex_Create(&created->mutex);
    POOL_CREATE(&created->setPool);
    Pool_SetMemberSize(created->setPool, sizeof(TrafficShapeRuleSet));
    Pool_SetGrowCount(created->setPool, RULE_SET_GROW_COUNT);
    *shaper = created;
    return 1;
}

void TrafficShape_Destroy(TrafficShape** shaper) {
    CHECK_POINTER(shaper);
    TrafficShape* doomed = *shaper;
    CHECK_HANDLE(doomed, TrafficShapeTag);
    // A failed lock is only reported and teardown goes on; the mutex is unlocked before it is
    // deleted.
    if (!MUTEX_LOCK(doomed->mutex)) Debug_Print("Unable to lock TrafficShape mutex\n");
    freeRuleSets(doomed);
    freeHandles(doomed);
    Pool_Delete(&doomed->setPool);
    MUTEX_UNLOCK(doomed->mutex);
    Mutex_Delete(&doomed->mutex);
    *shaper = (TrafficShape*)MEMORY_FREE(doomed, sizeof(TrafficShape));
}

// ---- Periods --------------------------------------------------------------------------

// Inner classes take the sums of their children, bottom-up.
static void sumLastPeriod(TSRule* rule) {
    // Refreshes inner nodes' last-period sums from their leaves without touching current counts or
    // totals; e.g. leaves with lastSent 300 and 200 give their parent 500.
    if (isLeaf(rule)) return;
    rule->lastSent = 0;
    rule->lastRequested = 0;
    for (TSRule* child = rule->firstChild; child; child = child->nextSibling) {
        sumLastPeriod(child);
        rule->lastSent += child->lastSent;
        rule->lastRequested += child->lastRequested;
    }
}

static void endPeriodOf(TSRule* rule) {
    // A leaf moves its current counts into the last-period fields; an inner node instead sums its
    // children after ending their periods first.
    if (isLeaf(rule)) {
        rule->lastSent = rule->sent;
        rule->lastRequested = rule->requested;
    } else {
        rule->lastSent = 0;
        rule->lastRequested = 0;
        for (TSRule* child = rule->firstChild; child; child = child->nextSibling) {
            endPeriodOf(child);
            rule->lastSent += child->lastSent;
            rule->lastRequested += child->lastRequested;
        }
    }
    // Every node adds its last period to the running totals, with negative values counted as 0,
    // then starts the new period at zero.
    rule->totalSent += (uint64_t)larger(rule->lastSent, 0);
    rule->totalRequested += (uint64_t)larger(rule->lastRequested, 0);
    rule->sent = 0;
    rule->requested = 0;
}

static void endActivePeriods(TrafficShape* shaper) {
    for (int direction = 0; direction < DIRECTIONS; direction++) {
        TrafficShapeRuleSet* set = shaper->active[direction];
        // Only the active set of each direction has its period ended; inactive sets keep their
        // counts.
        if (set && set->root) endPeriodOf(set->root);
    }
}

// ---- Active rule sets -----------------------------------------------------------------

static int windowHolds(const TrafficShapeRuleSet* set, int minute) {
    // With end at or after start the window is [start, end), so equal values give an empty window;
    // otherwise it wraps, e.g. 22:00 to 6:00 (1320 to 360) holds minute 100 but not 700.
    if (set->windowEnd >= set->windowStart)
        return minute >= set->windowStart && minute < set->windowEnd;
    return minute >= set->windowStart || minute < set->windowEnd;
}

static void selectActiveSets(TrafficShape* shaper) {
    // The modulo keeps a minute of the day, and the fix-up maps a negative remainder into 0..1439.
    int minute = Time_NowMinutes() % MINUTES_PER_DAY;
    if (minute < 0) minute += MINUTES_PER_DAY;
    for (int direction = 0; direction < DIRECTIONS; direction++) {
        TrafficShapeRuleSet* found = nullptr;
        for (TrafficShapeRuleSet* set = shaper->firstSet; set && !found; set = set->next)
            if (set->direction == direction && windowHolds(set, minute)) found = set;
        // When no window holds, the previous active set stays; a change of set drops the cached
        // leaves of that direction.
        if (!found || found == shaper->active[direction]) continue;
        shaper->active[direction] = found;
        forgetLeaves(shaper, direction);
    }
}

// ---- Switches -------------------------------------------------------------------------

int TrafficShape_SetEnabled(TrafficShape* shaper, int enabled) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    // A pause must not count as elapsed time when shaping resumes.
    if (enabled && !shaper->enabled) shaper->ticked = 0;
    shaper->enabled = enabled ? 1 : 0;
    // Every enabling call ends the current period, moving counts in progress into the last-period
    // fields and totals.
    if (shaper->enabled) endActivePeriods(shaper);
    return 1;
}

int TrafficShape_SetLogging(TrafficShape* shaper, int on) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    shaper->logging = on ? 1 : 0;
    return 1;
}

int TrafficShape_SetVerbose(TrafficShape* shaper, int on) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    shaper->verbose = on ? 1 : 0;
    return 1;
}

int TrafficShape_SetAllowAssuredBorrow(TrafficShape* shaper, int on) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    shaper->assuredBorrow = on ? 1 : 0;
    return 1;
}

int TrafficShape_SetStatusInterval(TrafficShape* shaper, double seconds) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    // Zero, negative and NaN intervals fall back to five seconds.
    shaper->statusInterval = seconds > 0 ? seconds : 5.0;
    return 1;
}

int TrafficShape_SetLogPath(TrafficShape* shaper, const char* path) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    CHECK_POINTER(path);
    String_Copy(shaper->logPath, path, sizeof(shaper->logPath));
    return 1;
}

int TrafficShape_Lock(TrafficShape* shaper) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    // Exposes the same mutex that the sending, processing and query calls take.
    return MUTEX_LOCK(shaper->mutex);
}

int TrafficShape_Unlock(TrafficShape* shaper) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    return MUTEX_UNLOCK(shaper->mutex);
}

// ---- Rule sets ------------------------------------------------------------------------

int TrafficShape_AddRuleSet(TrafficShape* shaper, const char* id, TrafficShapeRuleSet** set) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    CHECK_POINTER(id);
    CHECK_POINTER(set);
    *set = nullptr;
    // At the limit the set is refused, logged, and *set stays nullptr.
    if (shaper->setCount >= TRAFFICSHAPE_MAX_RULE_SETS) {
        reportError(shaper, "TrafficShape rule set '%s' refused: more than %d rule sets\n", id,
                    TRAFFICSHAPE_MAX_RULE_SETS);
        return 0;
    }
    TrafficShapeRuleSet* created =
        (TrafficShapeRuleSet*)POOL_ALLOC(shaper->setPool, sizeof(TrafficShapeRuleSet));
    // Zeroing leaves the direction field 0 and no rules; the default window is 0:00 to 23:59.
    memset(created, 0, sizeof(TrafficShapeRuleSet));
    created->StructTag = RuleSetTag;
    created->shaper = shaper;
    String_Copy(created->id, id, sizeof(created->id));
    created->windowStart = 0;
    created->windowEnd = DEFAULT_WINDOW_END;
    // Appended at the tail, so an earlier set wins over a later one whose window also holds.
    if (shaper->lastSet)
        shaper->lastSet->next = created;
    else
        shaper->firstSet = created;
    shaper->lastSet = created;
    shaper->setCount++;
    *set = created;
    return 1;
}

static int isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "hours:minutes" as minutes of the day; 0 for a text that is not one.
static int parseClock(const char* text, int* minutes) {
    // Each part takes one to three digits and no trailing text; e.g. "7:30" gives 450, while
    // "1234:00" fails because the fourth digit is not ':'.
    int hour = 0, minute = 0, digits = 0;
    const char* at = text;
    for (; isDigit(*at) && digits < 3; at++, digits++)
        hour = hour * 10 + (*at - '0');
    if (digits == 0 || *at != ':') return 0;
    at++;
    digits = 0;
    for (; isDigit(*at) && digits < 3; at++, digits++)
        minute = minute * 10 + (*at - '0');
    if (digits == 0 || *at != 0 || hour > 24 || minute > 60) return 0;
    *minutes = hour * 60 + minute;
    return 1;
}

static int readWindowTime(TrafficShape* shaper, const char* text) {
    int minutes = 0;
    // Texts of 16 characters or more are refused before parsing; a refused or unparsable time is
    // logged and becomes 0, i.e. midnight.
    if (String_Length(text) < TIME_TEXT_LIMIT && parseClock(text, &minutes)) return minutes;
    reportError(shaper, "Error parsing time '%s'\n", text);
    return 0;
}

int TrafficShape_SetRuleSetTimes(TrafficShape* shaper, TrafficShapeRuleSet* set, const char* start,
                                 const char* end) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    checkSet(shaper, set);
    CHECK_POINTER(start);
    CHECK_POINTER(end);
    // Each time is read on its own, and the call returns 1 even when either one was bad.
    set->windowStart = readWindowTime(shaper, start);
    set->windowEnd = readWindowTime(shaper, end);
    return 1;
}

int TrafficShape_SetRuleSetDirection(TrafficShape* shaper, TrafficShapeRuleSet* set,
                                     int direction) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    checkSet(shaper, set);
    checkDirection(direction);
    set->direction = direction;
    return 1;
}

int TrafficShape_ParseDirection(const char* text, int* direction) {
    CHECK_POINTER(text);
    CHECK_POINTER(direction);
    // Matching ignores case; on no match *direction is left untouched and 0 is returned.
    if (String_EqualNoCase(text, "Outgoing")) {
        *direction = TRAFFICSHAPE_OUTGOING;
        return 1;
    }
    if (String_EqualNoCase(text, "Incoming")) {
        *direction = TRAFFICSHAPE_INCOMING;
        return 1;
    }
    return 0;
}

const char* TrafficShape_DirectionName(int direction) {
    checkDirection(direction);
    return direction == TRAFFICSHAPE_OUTGOING ? "Outgoing" : "Incoming";
}

int TrafficShape_SetPriorityMode(TrafficShape* shaper, TrafficShapeRuleSet* set, int mode) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    checkSet(shaper, set);
    set->priorityMode = mode;
    return 1;
}

int TrafficShape_ParsePriorityMode(const char* text, int* mode) {
    CHECK_POINTER(text);
    CHECK_POINTER(mode);
    *mode = -1;
    if (String_EqualNoCase(text, "Ignore"))
        *mode = TRAFFICSHAPE_IGNORE;
    else if (String_EqualNoCase(text, "Steal"))
        *mode = TRAFFICSHAPE_STEAL;
    return *mode != -1;
}

const char* TrafficShape_PriorityModeName(int mode) {
    if (mode == TRAFFICSHAPE_IGNORE) return "Ignore";
    if (mode == TRAFFICSHAPE_STEAL) return "Steal";
    // Any value other than the two known modes is fatal.
    FATAL("TRAFFICSHAPE_PRIORITYMODE error\n");
}

// ---- Rules ----------------------------------------------------------------------------

static int appendRule(TrafficShape* shaper, TrafficShapeRuleSet* set, const char* id,
                      TSRule* parent, int* number) {
    // At the per-set limit the rule is refused and logged.
    if (set->ruleCount >= TRAFFICSHAPE_MAX_RULES) {
        reportError(shaper, "TrafficShape rule '%s' refused: more than %d rules in '%s'\n", id,
                    TRAFFICSHAPE_MAX_RULES, set->id);
        return 0;
    }
    if (set->ruleCount == set->ruleCapacity) {
        // Capacity grows 8, 16, 32 and so on; existing pointers are copied before the old array is
        // freed.
        int capacity = set->ruleCapacity ? set->ruleCapacity * 2 : 8;
        TSRule** rules = (TSRule**)MEMORY_ALLOC((int64_t)capacity * (int64_t)sizeof(TSRule*));
        if (set->rules) {
            memcpy(rules, set->rules, (size_t)set->ruleCount * sizeof(TSRule*));
            MEMORY_FREE(set->rules, (int64_t)set->ruleCapacity * (int64_t)sizeof(TSRule*));
        }
        set->rules = rules;
        set->ruleCapacity = capacity;
    }
    TSRule* rule = MEMORY_NEW(TSRule);
    rule->StructTag = RuleTag;
    rule->set = set;
    rule->parent = parent;
    String_Copy(rule->id, id, sizeof(rule->id));
    rule->priority = DefaultPriority;
    rule->lend = 1;
    rule->regulated = 1;
    // The child goes to the tail of its parent's sibling chain, so sibling order follows creation
    // order.
    if (parent) {
        TSRule** link = &parent->firstChild;
        while (*link)
            link = &(*link)->nextSibling;
        *link = rule;
        parent->childCount++;
    }
    // Numbers are positions plus one; a child is always created after its parent, so its number is
    // larger.
    set->rules[set->ruleCount++] = rule;
    rule->number = set->ruleCount;
    *number = rule->number;
    return 1;
}

int TrafficShape_CreateRoot(TrafficShape* shaper, TrafficShapeRuleSet* set, const char* id,
                            int* number) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    checkSet(shaper, set);
    CHECK_POINTER(id);
    CHECK_POINTER(number);
    *number = 0;
    // A set has one root; since TrafficShape_AddRule needs an existing parent, the root is always
    // rules[0].
    if (set->root) {
        reportError(shaper, "TrafficShape rule set '%s' already has a root\n", set->id);
        return 0;
    }
    if (!appendRule(shaper, set, id, nullptr, number)) return 0;
    set->root = set->rules[0];
    return 1;
}

int TrafficShape_AddRule(TrafficShape* shaper, TrafficShapeRuleSet* set, const char* id, int parent,
                         int* number) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    checkSet(shaper, set);
    CHECK_POINTER(id);
    CHECK_POINTER(number);
    *number = 0;
    // The parent is addressed by the number returned when it was created.
    TSRule* parentRule = ruleByNumber(set, parent);
    if (!parentRule) {
        reportError(shaper, "Unable to find parent rule\n");
        return 0;
    }
    return appendRule(shaper, set, id, parentRule, number);
}

static TSRule* ruleToConfigure(TrafficShape* shaper, TrafficShapeRuleSet* set, int number) {
    // Shared lookup for the per-rule setters; a missing rule is logged and the setter returns 0.
    CHECK_HANDLE(shaper, TrafficShapeTag);
    checkSet(shaper, set);
    TSRule* rule = ruleByNumber(set, number);
    if (!rule) reportError(shaper, "TrafficShape rule %d not found in '%s'\n", number, set->id);
    return rule;
}

int TrafficShape_SetRootBandwidthBytes(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                                       int64_t bytes) {
    // Hands the value to TrafficShape_SetCeilingRate for any numbered rule, so for a non-root rule
    // it is read as a percent by TrafficShape_ApplyRates.
    return TrafficShape_SetCeilingRate(shaper, set, number, bytes);
}

int TrafficShape_SetRootBandwidthKB(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                                    int64_t kib) {
    // Kibibytes become bytes before clamping, e.g. 64 becomes 65536.
    return TrafficShape_SetCeilingRate(shaper, set, number, clampRate((double)kib * 1024.0));
}

int TrafficShape_GetRootBandwidth(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                                  int64_t* bytes) {
    // Reports the ceiling computed by TrafficShape_ApplyRates, not the configured value.
    CHECK_POINTER(bytes);
    *bytes = 0;
    TSRule* rule = ruleToConfigure(shaper, set, number);
    if (!rule) return 0;
    *bytes = rule->ceiling;
    return 1;
}

int TrafficShape_SetCeilingRate(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                                int64_t value) {
    TSRule* rule = ruleToConfigure(shaper, set, number);
    if (!rule) return 0;
    // Only the configured value changes; it takes effect at the next TrafficShape_ApplyRates, and
    // negative input becomes 0.
    rule->configuredCeiling = clampRate((double)value);
    return 1;
}

int TrafficShape_SetAssuredRate(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                                int64_t value) {
    TSRule* rule = ruleToConfigure(shaper, set, number);
    if (!rule) return 0;
    rule->configuredAssured = clampRate((double)value);
    return 1;
}

int TrafficShape_SetPriority(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                             int64_t priority) {
    TSRule* rule = ruleToConfigure(shaper, set, number);
    if (!rule) return 0;
    rule->priority = priority;
    return 1;
}

int TrafficShape_SetAllowBorrow(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                                int lend) {
    TSRule* rule = ruleToConfigure(shaper, set, number);
    if (!rule) return 0;
    rule->lend = lend ? 1 : 0;
    return 1;
}

int TrafficShape_SetRegulated(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                              int regulated) {
    TSRule* rule = ruleToConfigure(shaper, set, number);
    if (!rule) return 0;
    rule->regulated = regulated ? 1 : 0;
    return 1;
}

// ---- Rates ----------------------------------------------------------------------------

// Root: bytes as configured; every other rule: percentages of the root.
static void ratesFromRoot(TrafficShapeRuleSet* set) {
    // Every bucket is emptied; e.g. with a root ceiling of 100000, a child configured at 25 gets
    // ceil(25 * 100000 * 0.01) = 25000 bytes per second.
    double rootCeiling = (double)set->root->configuredCeiling;
    for (int index = 0; index < set->ruleCount; index++) {
        TSRule* rule = set->rules[index];
        rule->tokens = 0;
        rule->fraction = 0;
        if (rule == set->root) {
            rule->ceiling = rule->configuredCeiling;
            rule->assured = rule->configuredAssured;
        } else {
            rule->ceiling =
                clampRate(std::ceil((double)rule->configuredCeiling * rootCeiling * 0.01));
            rule->assured =
                clampRate(std::ceil((double)rule->configuredAssured * rootCeiling * 0.01));
        }
    }
}

// Children share their parent's ceiling in proportion to their own; rules are
// numbered parents first, so creation order is top-down.
static void shareParentCeilings(TrafficShapeRuleSet* set) {
    // Each parent rescales its children, up or down, so their ceilings add up to its own; e.g.
    // parent 1000 with children 600 and 600 gives scale 0.833 and 500 each, while children 200 and
    // 300 get scale 2, giving 400 and 600, and assured rates scale by the same factor.
    for (int index = 0; index < set->ruleCount; index++) {
        TSRule* parent = set->rules[index];
        double sum = 0;
        for (TSRule* child = parent->firstChild; child; child = child->nextSibling)
            sum += (double)child->ceiling;
        if (sum <= 0) continue;
        double scale = (double)parent->ceiling / sum;
        for (TSRule* child = parent->firstChild; child; child = child->nextSibling) {
            child->assured = clampRate(std::trunc((double)child->assured * scale));
            child->ceiling = clampRate(std::trunc((double)child->ceiling * scale));
        }
    }
}

static void gatherFromChildren(TrafficShapeRuleSet* set) {
    // Walking backwards visits children before parents, so each inner rule sees finished child
    // values and its priority becomes the minimum over its whole subtree.
    for (int index = set->ruleCount - 1; index >= 0; index--) {
        TSRule* rule = set->rules[index];
        int64_t assuredSum = 0;
        for (TSRule* child = rule->firstChild; child; child = child->nextSibling) {
            assuredSum += child->assured;
            if (child->priority < rule->priority) rule->priority = child->priority;
        }
        // An inner rule's assured rate is raised to at least the sum of its children's, e.g. 300
        // with children 200 and 250 becomes 450, and any rule's assured rate is then capped at its
        // ceiling.
        if (!isLeaf(rule)) rule->assured = larger(rule->assured, assuredSum);
        if (rule->assured > rule->ceiling) rule->assured = rule->ceiling;
    }
}

int TrafficShape_ApplyRates(TrafficShape* shaper, TrafficShapeRuleSet* set) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    checkSet(shaper, set);
    // A set without a root returns 0; the three passes must run in this order, since each reads
    // the values the one before left.
    if (!set->root) return 0;
    ratesFromRoot(set);
    shareParentCeilings(set);
    gatherFromChildren(set);
    return 1;
}

int TrafficShape_ClearRules(TrafficShape* shaper) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    // Handles survive, and once new sets are active, leafOf binds them again by id.
    freeRuleSets(shaper);
    return 1;
}

int TrafficShape_GetActiveRuleSet(TrafficShape* shaper, int direction, TrafficShapeRuleSet** set) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    CHECK_POINTER(set);
    checkDirection(direction);
    // Reselects by the current minute first; returns 0 when no set is active for the direction.
    selectActiveSets(shaper);
    *set = shaper->active[direction];
    return *set != nullptr;
}

int TrafficShape_SetDefaultBandwidthBytes(TrafficShape* shaper, int direction, int64_t bytes) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    checkDirection(direction);
    int sets = 0;
    // Counts the sets of this direction; exactly one is required.
    for (TrafficShapeRuleSet* set = shaper->firstSet; set; set = set->next)
        sets += set->direction == direction;
    if (sets != 1) {
        reportError(shaper, "TrafficShape_SetDefaultBandwidthBytes can only be used on simple "
                            "trees with one ruleset / direction.  Use "
                            "TrafficShape_SetRootBandwidthBytes() for more complex trees.\n");
        return 0;
    }
    selectActiveSets(shaper);
    TrafficShapeRuleSet* active = shaper->active[direction];
    if (!active || !active->root) {
        reportError(shaper,
                    "TrafficShape_SetDefaultBandwidthBytes() does not contain a valid %s ruleset\n",
                    TrafficShape_DirectionName(direction));
        return 0;
    }
    // Only the root's configured ceiling changes; TrafficShape_ApplyRates must run before it
    // shapes traffic.
    active->root->configuredCeiling = clampRate((double)bytes);
    return 1;
}

int TrafficShape_SetDefaultBandwidthKB(TrafficShape* shaper, int direction, int64_t kib) {
    return TrafficShape_SetDefaultBandwidthBytes(shaper, direction,
                                                 clampRate((double)kib * 1024.0));
}

// ---- Lending and borrowing ------------------------------------------------------------

static int64_t lendableTokens(const TrafficShape* shaper, const TSRule* rule) {
    // A leaf lends what it holds above its assured rate, e.g. tokens 800 and assured 500 give 300;
    // with assured borrowing on and last period's request under assured, it lends what it holds
    // above that request instead, e.g. 800 - 100 = 700.
    if (!rule->lend) return 0;
    if (isLeaf(rule)) {
        if (shaper->assuredBorrow && rule->lastRequested < rule->assured)
            return larger(rule->tokens - rule->lastRequested, 0);
        return larger(rule->tokens - rule->assured, 0);
    }
    // An inner rule lends its children's lendable sum minus its own assured rate, or the whole sum
    // when assured borrowing is on and it is the root or used less than its assured rate; the
    // recursion visits the whole subtree on every call.
    int64_t sum = 0;
    for (const TSRule* child = rule->firstChild; child; child = child->nextSibling)
        sum += lendableTokens(shaper, child);
    if (shaper->assuredBorrow && (!rule->parent || rule->lastRequested < rule->assured)) return sum;
    return larger(sum - rule->assured, 0);
}

// Takes `amount` tokens from the children of `rule` other than the borrowing
// leaf, each in proportion to what it can lend.
static void chargeTokens(TrafficShape* shaper, TSRule* rule, TSRule* leaf, int64_t amount) {
    if (amount <= 0) return;
    // The borrowing leaf is skipped at every level, so it is never charged for its own borrowing.
    double sum = 0;
    for (TSRule* child = rule->firstChild; child; child = child->nextSibling)
        if (child != leaf) sum += (double)lendableTokens(shaper, child);
    if (sum <= 0) {
        // Nothing left to take: the borrower has been let through regardless.
        TrafficShape_InternalDebugPrint(shaper, 0,
                                        "TrafficShape_InternalChargeTokens() ChildAmount > 0.0f\n");
        return;
    }
    for (TSRule* child = rule->firstChild; child; child = child->nextSibling) {
        if (child == leaf) continue;
        // Shares are floored, so the taken total may fall short of amount; e.g. 100 split over
        // lenders of 300 and 100 gives 75 and 25.
        int64_t share =
            (int64_t)std::floor((double)lendableTokens(shaper, child) / sum * (double)amount);
        if (share <= 0) continue;
        // An inner child passes its share down among its own children; a leaf child is charged,
        // which lowers its ancestors too.
        if (!isLeaf(child)) {
            chargeTokens(shaper, child, leaf, share);
            continue;
        }
        adjustTokens(child, -share);
        TrafficShape_InternalDebugPrint(shaper, 1, "TrafficShape '%s'\tBorrow\t'%s'\t%d\n",
                                        leaf->id, child->id, share);
    }
}

static void borrowTokens(TrafficShape* shaper, TSRule* rule, int64_t amount, TSRule* leaf) {
    // Climbs from the leaf: a level whose lendable tokens cover the rest pays it all; otherwise it
    // pays what it has and the climb moves to the parent.
    while (amount > 0) {
        int64_t available = lendableTokens(shaper, rule);
        if (available >= amount) {
            chargeTokens(shaper, rule, leaf, amount);
            return;
        }
        // At the leaf's own level nothing is charged, since its lendable tokens are its own.
        if (rule != leaf) {
            chargeTokens(shaper, rule, leaf, available);
            amount -= available;
        }
        // The root ran out before the amount was covered; the remainder is not charged anywhere.
        if (!rule->parent) {
            TrafficShape_InternalDebugPrint(
                shaper, 0,
                "TrafficShape_InternalBorrowTokens() TrafficShapeRule->Parent == NULL\n");
            return;
        }
        rule = rule->parent;
    }
}

static int internalAllowSend(TrafficShape* shaper, TSRule* leaf, int length) {
    // Requests are counted even when the send is denied.
    leaf->requested += length;
    // The leaf's own tokens plus overdraft suffice; e.g. tokens 100, overdraft 500 and length 400
    // are allowed, leaving tokens at -300.
    if (leaf->tokens + leaf->overdraft >= length) {
        adjustTokens(leaf, -(int64_t)length);
        leaf->sent += length;
        shaper->allowed += (uint64_t)length;
        TrafficShape_InternalDebugPrint(
            shaper, 0, "TrafficShape_InternalAllowSend leaf success '%s' Length %d\n", leaf->id,
            length);
        return 1;
    }
    // Finds the lowest rule, the leaf included, whose lendable tokens strictly exceed length; if
    // none exists the bytes are denied and counted.
    TSRule* lender = leaf;
    while (lender && lendableTokens(shaper, lender) <= length)
        lender = lender->parent;
    if (!lender) {
        TrafficShape_InternalDebugPrint(shaper, 0,
                                        "TrafficShape_InternalAllowSend leaf fail '%s' Length %d\n",
                                        leaf->id, length);
        shaper->denied += (uint64_t)length;
        return 0;
    }
    // The leaf's tokens go to zero and only the shortfall is borrowed; e.g. tokens 300 and length
    // 1000 borrow 700, and negative tokens raise the shortfall.
    int64_t shortfall = (int64_t)length - leaf->tokens;
    adjustTokens(leaf, -leaf->tokens);
    borrowTokens(shaper, leaf, shortfall, leaf);
    leaf->sent += length;
    TrafficShape_InternalDebugPrint(
        shaper, 0, "TrafficShape_InternalAllowSend borrow success '%s' '%s' Length %d\n", leaf->id,
        lender->id, length);
    shaper->allowed += (uint64_t)length;
    return 1;
}

// ---- Handles --------------------------------------------------------------------------

static ShapeHandle* handleByNumber(TrafficShape* shaper, int number) {
    // Linear search by the number given at binding.
    for (ShapeHandle* handle = shaper->firstHandle; handle; handle = handle->next)
        if (handle->number == number) return handle;
    return nullptr;
}

static TSRule* leafOf(TrafficShape* shaper, ShapeHandle* handle, int direction) {
    // A cached leaf is returned as is; otherwise the id is looked up in the active set and cached
    // only when it names a leaf.
    if (handle->leaf[direction]) return handle->leaf[direction];
    TrafficShapeRuleSet* set = shaper->active[direction];
    if (!set) return nullptr;
    TSRule* rule = ruleByID(set, handle->id);
    if (rule && isLeaf(rule)) handle->leaf[direction] = rule;
    return handle->leaf[direction];
}

static ShapeHandle* handleForID(TrafficShape* shaper, const char* id) {
    // One handle per id, shared by both directions; new handles are numbered 1, 2, 3 in creation
    // order.
    for (ShapeHandle* handle = shaper->firstHandle; handle; handle = handle->next)
        if (String_Equal(handle->id, id)) return handle;
    if (shaper->handleCount >= TRAFFICSHAPE_MAX_HANDLES) {
        reportError(shaper, "TrafficShape handle for '%s' refused: more than %d handles\n", id,
                    TRAFFICSHAPE_MAX_HANDLES);
        return nullptr;
    }
    // The tail pointer must end the list before a new handle is linked.
    if (shaper->lastHandle && shaper->lastHandle->next)
        FATAL("TrafficShape_GetLookupHandleFromID() LastHandleLookup->Next != NULL\n");
    ShapeHandle* created = MEMORY_NEW(ShapeHandle);
    String_Copy(created->id, id, sizeof(created->id));
    created->number = ++shaper->handleCount;
    if (shaper->lastHandle)
        shaper->lastHandle->next = created;
    else
        shaper->firstHandle = created;
    shaper->lastHandle = created;
    return created;
}

static int bindHandle(TrafficShape* shaper, int direction, const char* id, int* number) {
    // Binding needs an active set for this direction at call time and binds only this direction;
    // the other is resolved later by leafOf.
    selectActiveSets(shaper);
    TrafficShapeRuleSet* set = shaper->active[direction];
    if (!set) return 0;
    TSRule* rule = ruleByID(set, id);
    if (!rule) {
        reportError(shaper, "TrafficShape unable to find class '%s' for RuleSet '%s'\n", id,
                    set->id);
        return 0;
    }
    if (!isLeaf(rule)) {
        reportError(shaper, "TrafficShape cannot bind class '%s' - is not a leaf\n", id);
        return 0;
    }
    ShapeHandle* handle = handleForID(shaper, id);
    if (!handle) return 0;
    handle->leaf[direction] = rule;
    *number = handle->number;
    return 1;
}

int TrafficShape_GetLookupHandleFromID(TrafficShape* shaper, int direction, const char* id,
                                       int* handle) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    CHECK_POINTER(id);
    CHECK_POINTER(handle);
    checkDirection(direction);
    *handle = 0;
    if (!MUTEX_LOCK(shaper->mutex)) return 0;
    int bound = bindHandle(shaper, direction, id, handle);
    MUTEX_UNLOCK(shaper->mutex);
    return bound;
}

// ---- Sending --------------------------------------------------------------------------

static void traceRequest(TrafficShape* shaper, const TSRule* leaf, int length) {
    // Writes a "TR,id,length,clock" line only when logging and verbose are both on.
    if (!shaper->logging || !shaper->verbose) return;
    char clock[64];
    String_FormatDuration(Time_Seconds(), DURATION_ELAPSED, clock, sizeof(clock));
    TrafficShape_InternalDebugPrint(shaper, 1, "TR,%s,%d,%s\n", leaf->id, length, clock);
}

static int allowSendLocked(TrafficShape* shaper, int handleNumber, int direction, int length) {
    // Shaping lets traffic through when disabled, when no set is active, and when the handle or
    // its leaf cannot be found.
    if (!shaper->enabled || !shaper->active[direction]) return 1;
    ShapeHandle* handle = handleByNumber(shaper, handleNumber);
    TSRule* leaf = handle ? leafOf(shaper, handle, direction) : nullptr;
    if (!leaf) {
        TrafficShape_InternalDebugPrint(
            shaper, 0, "TrafficShape_AllowSend() Unable to find rule size [%d]\n", length);
        return 1;
    }
    // A cached leaf may have gained children since binding; it and unregulated leaves pass without
    // counting.
    if (!leaf->regulated || !isLeaf(leaf)) return 1;
    traceRequest(shaper, leaf, length);
    handle->requested += (uint64_t)length;
    int allowed = internalAllowSend(shaper, leaf, length);
    if (allowed) handle->allowed += (uint64_t)length;
    return allowed;
}

int TrafficShape_AllowSend(TrafficShape* shaper, int handle, int direction, int length) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    checkDirection(direction);
    // Empty or negative lengths pass without taking the lock, and a failed lock also lets the send
    // through.
    if (length <= 0) return 1;
    if (!MUTEX_LOCK(shaper->mutex)) return 1;
    int allowed = allowSendLocked(shaper, handle, direction, length);
    MUTEX_UNLOCK(shaper->mutex);
    return allowed;
}

static TSRule* handleLeaf(TrafficShape* shaper, int handleNumber, int direction) {
    // Shared lookup for the overdraft calls; it may resolve and cache the leaf.
    ShapeHandle* handle = handleByNumber(shaper, handleNumber);
    return handle ? leafOf(shaper, handle, direction) : nullptr;
}

int TrafficShape_GetOverdraft(TrafficShape* shaper, int handle, int direction, int64_t* value) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    CHECK_POINTER(value);
    checkDirection(direction);
    *value = 0;
    if (!MUTEX_LOCK(shaper->mutex)) return 0;
    TSRule* leaf = handleLeaf(shaper, handle, direction);
    if (leaf) *value = leaf->overdraft;
    MUTEX_UNLOCK(shaper->mutex);
    return leaf != nullptr;
}

int TrafficShape_SetOverdraft(TrafficShape* shaper, int handle, int direction, int64_t value) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    checkDirection(direction);
    if (!MUTEX_LOCK(shaper->mutex)) return 0;
    TSRule* leaf = handleLeaf(shaper, handle, direction);
    // The overdraft is clamped to 0..TRAFFICSHAPE_MAX_RATE.
    if (leaf) leaf->overdraft = clampRate((double)value);
    MUTEX_UNLOCK(shaper->mutex);
    return leaf != nullptr;
}

int TrafficShape_GetHandleCounters(TrafficShape* shaper, int handle, uint64_t* allowed,
                                   uint64_t* requested) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    CHECK_POINTER(allowed);
    CHECK_POINTER(requested);
    *allowed = 0;
    *requested = 0;
    if (!MUTEX_LOCK(shaper->mutex)) return 0;
    ShapeHandle* found = handleByNumber(shaper, handle);
    if (found) {
        *allowed = found->allowed;
        *requested = found->requested;
    }
    MUTEX_UNLOCK(shaper->mutex);
    return found != nullptr;
}

// ---- Status ---------------------------------------------------------------------------

static const char* colourOf(const TSRule* rule) {
    // Based on the last completed period: above ceiling is Red, above assured Yellow, otherwise
    // Green.
    if (rule->lastSent > rule->ceiling) return "Red";
    if (rule->lastSent > rule->assured) return "Yellow";
    return "Green";
}

static void writeStatusLine(TrafficShape* shaper, int depth, const char* text) {
    char line[LINE_SIZE];
    // Indentation is one tab per depth level, capped at half the line buffer.
    int tabs = depth < LINE_SIZE / 2 ? depth : LINE_SIZE / 2;
    for (int index = 0; index < tabs; index++)
        line[index] = '\t';
    // Each status line goes both to the shaper's log and to the debug output.
    String_Copy(line + tabs, text, LINE_SIZE - tabs);
    writeLogLine(shaper, line);
    Debug_Print("%s", line);
}

static void printRule(TrafficShape* shaper, const TSRule* rule, int depth) {
    char text[LINE_SIZE];
    // Prints depth first, children one tab deeper; the percentage form is used only when bytes
    // were requested, so it never divides by zero.
    int64_t lendable = lendableTokens(shaper, rule);
    int length;
    if (rule->lastRequested > 0)
        length = String_Format(
            text, sizeof(text),
            "ID '%s' CR/AR/PRIO(%d/%d/%d) CT/AT(%d/%d) Rate-%d/%d-%.2f% %I64d/%I64d M-%s", rule->id,
            rule->ceiling, rule->assured, rule->priority, rule->tokens, lendable, rule->lastSent,
            rule->lastRequested, (double)rule->lastSent / (double)rule->lastRequested * 100.0,
            rule->totalSent, rule->totalRequested, colourOf(rule));
    else
        length = String_Format(
            text, sizeof(text),
            "ID '%s' CR/AR/PRIO(%d/%d/%d) CT/AT(%d/%d) Rate-%d/%d %I64d/%I64d M-%s", rule->id,
            rule->ceiling, rule->assured, rule->priority, rule->tokens, lendable, rule->lastSent,
            rule->lastRequested, rule->totalSent, rule->totalRequested, colourOf(rule));
    // Unregulated rules are marked at the end of their line.
    String_Copy(text + length, rule->regulated ? "\n" : " Unregulated\n",
                (int)sizeof(text) - length);
    writeStatusLine(shaper, depth, text);
    for (const TSRule* child = rule->firstChild; child; child = child->nextSibling)
        printRule(shaper, child, depth + 1);
}

static void printStatusLocked(TrafficShape* shaper) {
    // Status needs logging and verbose; each active direction gets a header, and its rule tree
    // only while shaping is enabled.
    if (!shaper->logging || !shaper->verbose) return;
    for (int direction = 0; direction < DIRECTIONS; direction++) {
        const TrafficShapeRuleSet* set = shaper->active[direction];
        if (!set || !set->root) continue;
        char text[LINE_SIZE];
        String_Format(text, sizeof(text),
                      "'%s' Direction %s Rate %d/%d Bytes sent %d Bytes dropped %d\n", set->id,
                      TrafficShape_DirectionName(direction), set->root->lastSent,
                      set->root->lastRequested, shaper->allowed, shaper->denied);
        writeStatusLine(shaper, 0, text);
        if (shaper->enabled) printRule(shaper, set->root, 0);
    }
}

int TrafficShape_PrintStatus(TrafficShape* shaper) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    if (!MUTEX_LOCK(shaper->mutex)) return 0;
    printStatusLocked(shaper);
    MUTEX_UNLOCK(shaper->mutex);
    return 1;
}

// ---- Periodic work --------------------------------------------------------------------

// A leaf gains its ceiling per second, keeping the fraction of a token for
// the next pass, and never holds more than one second's worth.
static void refillLeaf(TSRule* leaf, double elapsed) {
    // Adds the carried fraction; e.g. ceiling 1000, 0.25 s, fraction 0.4 and tokens 500 earn
    // 250.4, so tokens become 750 and 0.4 is kept.
    double earned = elapsed * (double)leaf->ceiling + leaf->fraction;
    int64_t room = leaf->ceiling - leaf->tokens;
    // A full bucket is topped up to the ceiling; a negative room, from tokens above a lowered
    // ceiling, also lands here and trims them down to it.
    if (earned >= (double)room) {
        adjustTokens(leaf, room);
        leaf->fraction = 0;
        return;
    }
    double whole = std::floor(earned);
    leaf->fraction = earned - whole;
    adjustTokens(leaf, (int64_t)whole);
}

static void refillActiveSets(TrafficShape* shaper, double elapsed) {
    for (int direction = 0; direction < DIRECTIONS; direction++) {
        TrafficShapeRuleSet* set = shaper->active[direction];
        if (!set) continue;
        // Only leaves refill; inner nodes follow through adjustTokens.
        for (int index = 0; index < set->ruleCount; index++)
            if (isLeaf(set->rules[index])) refillLeaf(set->rules[index], elapsed);
    }
}

// Adds the elapsed time to an accumulator; 1 when it passed the interval.
// After a long pause the accumulator starts over instead of catching up.
static int intervalPassed(double* accumulated, double elapsed, double interval) {
    *accumulated += elapsed;
    // E.g. interval 5, accumulated 4.5 and 1 s elapsed give 5.5, so 1 is returned with 0.5 kept;
    // 20 s from 0 leaves 15, above the interval, so it resets to 0.
    if (*accumulated <= interval) return 0;
    *accumulated -= interval;
    if (*accumulated > interval) *accumulated = 0;
    return 1;
}

int TrafficShape_Process(TrafficShape* shaper) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    // While disabled nothing runs and lastTick is not updated; TrafficShape_SetEnabled clears
    // ticked so the pause is not counted.
    if (!shaper->enabled) return 1;
    if (!MUTEX_LOCK(shaper->mutex)) return 0;
    selectActiveSets(shaper);
    // Inner last-period sums are refreshed on every pass before status is printed.
    for (int direction = 0; direction < DIRECTIONS; direction++)
        if (shaper->active[direction] && shaper->active[direction]->root)
            sumLastPeriod(shaper->active[direction]->root);
    double now = Time_Seconds();
    double elapsed = shaper->ticked ? now - shaper->lastTick : 0;
    // A clock that went backwards counts as no elapsed time.
    if (elapsed < 0) elapsed = 0;
    shaper->lastTick = now;
    shaper->ticked = 1;
    refillActiveSets(shaper, elapsed);
    // Status is printed before the period ends, so it shows the period just completed; the
    // shaper-wide counters then restart.
    if (intervalPassed(&shaper->statusTime, elapsed, shaper->statusInterval)) {
        printStatusLocked(shaper);
        shaper->allowed = 0;
        shaper->denied = 0;
    }
    // Periods end once per accumulated second of elapsed time.
    if (intervalPassed(&shaper->periodTime, elapsed, 1.0)) endActivePeriods(shaper);
    MUTEX_UNLOCK(shaper->mutex);
    return 1;
}

int TrafficShape_EndPeriod(TrafficShape* shaper) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    // Ends the current period at once for each active set, outside the one-second rhythm of
    // TrafficShape_Process.
    if (!shaper->enabled) return 1;
    if (!MUTEX_LOCK(shaper->mutex)) return 0;
    selectActiveSets(shaper);
    endActivePeriods(shaper);
    MUTEX_UNLOCK(shaper->mutex);
    return 1;
}

// ---- Query ----------------------------------------------------------------------------

int TrafficShape_GetRuleInfo(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                             TrafficShapeRuleInfo* info) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    checkSet(shaper, set);
    CHECK_POINTER(info);
    // The record is zeroed first, so a missing rule or failed lock returns 0 with an empty record.
    memset(info, 0, sizeof(*info));
    if (!MUTEX_LOCK(shaper->mutex)) return 0;
    TSRule* rule = ruleByNumber(set, number);
    if (rule) {
        String_Copy(info->id, rule->id, sizeof(info->id));
        // The root reports parent 0, which no rule number uses.
        info->parent = rule->parent ? rule->parent->number : 0;
        info->childCount = rule->childCount;
        info->ceiling = rule->ceiling;
        info->assured = rule->assured;
        info->priority = rule->priority;
        info->tokens = rule->tokens;
        info->lendable = lendableTokens(shaper, rule);
        info->overdraft = rule->overdraft;
        info->lend = rule->lend;
        info->regulated = rule->regulated;
        info->sent = rule->sent;
        info->requested = rule->requested;
        info->lastSent = rule->lastSent;
        info->lastRequested = rule->lastRequested;
        info->totalSent = rule->totalSent;
        info->totalRequested = rule->totalRequested;
    }
    MUTEX_UNLOCK(shaper->mutex);
    return rule != nullptr;
}

int TrafficShape_GetCounters(TrafficShape* shaper, uint64_t* allowed, uint64_t* denied) {
    CHECK_HANDLE(shaper, TrafficShapeTag);
    CHECK_POINTER(allowed);
    CHECK_POINTER(denied);
    // The outputs are not written when the lock fails; the values count bytes since the last
    // periodic status print.
    if (!MUTEX_LOCK(shaper->mutex)) return 0;
    *allowed = shaper->allowed;
    *denied = shaper->denied;
    MUTEX_UNLOCK(shaper->mutex);
    return 1;
}
