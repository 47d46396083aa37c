// Hierarchical token-bucket traffic shaper.
//
// Traffic is shaped per direction by rule sets. A rule set is a tree of rules
// (classes) with a window of the day; at any moment the first set of each
// direction whose window holds the local time is the active one. The root's
// rate is given in bytes per second, every other rule's as a percentage of
// it; TrafficShape_ApplyRates turns them into ceilings (shares of the
// parent's ceiling in proportion to the configured values) and assured rates.
//
// Senders hold a handle bound by name to a leaf and ask TrafficShape_AllowSend
// once per block before moving it. A leaf spends its own tokens, may run into
// its overdraft, and otherwise borrows what other rules can spare (their
// lendable tokens): first from its own ancestors' other children, going up
// until enough is found. An inner class's tokens are always the sum of its
// leaves'. TrafficShape_Process, called on every pass of the engine loop,
// refills each leaf from its ceiling for the time elapsed (fractions of a
// byte are carried to the next pass, so slow leaves still fill), up to one
// second's worth; every second it ends the period whose sent and requested
// bytes the status lines and the lending rules look at.
//
// Every lookup failure lets traffic through: a disabled shaper, a direction
// without an active set, a handle without a leaf and an unregulated leaf all
// answer yes.
//
// Locking: Process, AllowSend, the handle and overdraft operations,
// GetHandleCounters, EndPeriod, PrintStatus and Destroy take the shaper's
// lock. The rule-building calls and the switches take none: a caller that
// changes rules while the shaper is in use holds TrafficShape_Lock around its
// batch (and calls none of the locking operations meanwhile; the lock is not
// re-entrant).
//
// With logging on, lines go to "trafficshape.log" (the program's folder
// unless set otherwise), which is started afresh the first time it is written
// in a run.
#pragma once
#include <cstdint>

#include "runtime/vela-str.h"

struct TrafficShape;
struct TrafficShapeRuleSet;

enum TrafficShapeDirection { TRAFFICSHAPE_OUTGOING = 0, TRAFFICSHAPE_INCOMING = 1 };
enum TrafficShapePriorityMode { TRAFFICSHAPE_IGNORE = 0, TRAFFICSHAPE_STEAL = 1 };

const int TRAFFICSHAPE_ID_SIZE = 64; // IDs keep up to 63 characters
const int TRAFFICSHAPE_MAX_RULE_SETS = 64;
const int TRAFFICSHAPE_MAX_RULES = 1024; // in one rule set
const int TRAFFICSHAPE_MAX_HANDLES = 4096;
// Configured rates are held to this (bytes per second, or percent).
const int64_t TRAFFICSHAPE_MAX_RATE = (int64_t)1 << 40;

// A snapshot of one rule.
struct TrafficShapeRuleInfo {
    char id[TRAFFICSHAPE_ID_SIZE];
    int parent;     // number of the parent rule, 0 for the root
    int childCount; // 0 for a leaf
    int64_t ceiling;
    int64_t assured;
    int64_t priority;
    int64_t tokens;
    int64_t lendable;
    int64_t overdraft;
    int lend;
    int regulated;
    int64_t sent;
    int64_t requested;
    int64_t lastSent;
    int64_t lastRequested;
    uint64_t totalSent;
    uint64_t totalRequested;
};

// Create and delete
int TrafficShape_Create(TrafficShape** shaper);
void TrafficShape_Destroy(TrafficShape** shaper);

// Switches (no lock)
// Turning shaping on also ends the current period of both active roots.
int TrafficShape_SetEnabled(TrafficShape* shaper, int enabled);
int TrafficShape_SetLogging(TrafficShape* shaper, int on);
int TrafficShape_SetVerbose(TrafficShape* shaper, int on);
int TrafficShape_SetAllowAssuredBorrow(TrafficShape* shaper, int on);
int TrafficShape_SetStatusInterval(TrafficShape* shaper, double seconds);
// The log file's full path; empty returns to the program's folder.
int TrafficShape_SetLogPath(TrafficShape* shaper, const char* path);
int TrafficShape_Lock(TrafficShape* shaper);
int TrafficShape_Unlock(TrafficShape* shaper);

// Building rules (no lock)
int TrafficShape_AddRuleSet(TrafficShape* shaper, const char* id, TrafficShapeRuleSet** set);
// Times as "hours:minutes"; a faulty text is logged and counts as 00:00.
int TrafficShape_SetRuleSetTimes(TrafficShape* shaper, TrafficShapeRuleSet* set, const char* start,
                                 const char* end);
int TrafficShape_SetRuleSetDirection(TrafficShape* shaper, TrafficShapeRuleSet* set, int direction);
int TrafficShape_ParseDirection(const char* text, int* direction);
int TrafficShape_SetPriorityMode(TrafficShape* shaper, TrafficShapeRuleSet* set, int mode);
// 1 and the mode, or 0 and -1 for an unknown text.
int TrafficShape_ParsePriorityMode(const char* text, int* mode);
const char* TrafficShape_PriorityModeName(int mode);
const char* TrafficShape_DirectionName(int direction);
int TrafficShape_CreateRoot(TrafficShape* shaper, TrafficShapeRuleSet* set, const char* id,
                            int* number);
// A missing parent is logged and refused.
int TrafficShape_AddRule(TrafficShape* shaper, TrafficShapeRuleSet* set, const char* id, int parent,
                         int* number);
int TrafficShape_SetRootBandwidthBytes(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                                       int64_t bytes);
int TrafficShape_SetRootBandwidthKB(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                                    int64_t kib);
int TrafficShape_GetRootBandwidth(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                                  int64_t* bytes);
// Ceiling and assured rate: bytes for the root, percent of the root for other rules.
int TrafficShape_SetCeilingRate(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                                int64_t value);
int TrafficShape_SetAssuredRate(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                                int64_t value);
int TrafficShape_SetPriority(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                             int64_t priority);
int TrafficShape_SetAllowBorrow(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                                int lend);
int TrafficShape_SetRegulated(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                              int regulated);
int TrafficShape_ApplyRates(TrafficShape* shaper, TrafficShapeRuleSet* set);
int TrafficShape_ClearRules(TrafficShape* shaper);
// For one rule set per direction: sets its root's rate. 0 (and a logged
// error) when the direction has no set or more than one.
int TrafficShape_SetDefaultBandwidthBytes(TrafficShape* shaper, int direction, int64_t bytes);
int TrafficShape_SetDefaultBandwidthKB(TrafficShape* shaper, int direction, int64_t kib);
// Selects the active sets; 0 when the direction has none.
int TrafficShape_GetActiveRuleSet(TrafficShape* shaper, int direction, TrafficShapeRuleSet** set);

// Using the shaper
// Binds a handle (numbered from 1) to the leaf of that ID in the direction's active set.
int TrafficShape_GetLookupHandleFromID(TrafficShape* shaper, int direction, const char* id,
                                       int* handle);
// 1: go ahead and move `length` bytes; 0: not now.
int TrafficShape_AllowSend(TrafficShape* shaper, int handle, int direction, int length);
int TrafficShape_GetOverdraft(TrafficShape* shaper, int handle, int direction, int64_t* value);
int TrafficShape_SetOverdraft(TrafficShape* shaper, int handle, int direction, int64_t value);
// Bytes allowed and requested through the handle; 0 and zeros for an unknown handle.
int TrafficShape_GetHandleCounters(TrafficShape* shaper, int handle, uint64_t* allowed,
                                   uint64_t* requested);
int TrafficShape_Process(TrafficShape* shaper);
int TrafficShape_EndPeriod(TrafficShape* shaper);
int TrafficShape_PrintStatus(TrafficShape* shaper);

// Query (for the status display and tests; takes the lock)
int TrafficShape_GetRuleInfo(TrafficShape* shaper, TrafficShapeRuleSet* set, int number,
                             TrafficShapeRuleInfo* info);
// Bytes allowed and refused since the last status lines.
int TrafficShape_GetCounters(TrafficShape* shaper, uint64_t* allowed, uint64_t* denied);

// Logging: one line (at most 1024 characters) to the log when logging is on
// and, for verbose-only lines, verbose is on.
void TrafficShape_InternalDebugPrintList(TrafficShape* shaper, int verboseOnly, const char* format,
                                         const FormatArg* args, int count);
template <typename... Values>
inline void TrafficShape_InternalDebugPrint(TrafficShape* shaper, int verboseOnly,
                                            const char* format, const Values&... values) {
    const FormatArg args[sizeof...(Values) + 1] = {FormatArg_Make(values)..., FormatArg{}};
    TrafficShape_InternalDebugPrintList(shaper, verboseOnly, format, args, (int)sizeof...(Values));
}
