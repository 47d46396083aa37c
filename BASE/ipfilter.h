// Address filter: ordered ranges of IPv4 addresses, each marked Allow or
// Deny, and a default action for addresses that no range holds.
//
// Rules are kept sorted by their first address, then by their last. An
// address is judged by the narrowest rule that holds it (the earliest of
// equally narrow ones). An index of 256 buckets, one per value of an
// address's first byte, remembers for each bucket the earliest rule that
// reaches into it, so a check starts near the address and still sees a
// wide rule that began in an earlier bucket.
//
// The engine-wide filter is consulted for every candidate and incoming
// connection; the DHT keeps one of its own for nodes that did not answer.
// Every operation takes the filter's lock.
#pragma once
#include <cstdint>

struct IPFilter;

enum IPFilterAction { IPFILTER_DENY = 0, IPFILTER_ALLOW = 1 };

// More rules than this are refused, so that no source of rules can grow the
// filter without end.
const int IPFILTER_MAX_RULES = 65536;
// Local addresses taken from the source at most.
const int IPFILTER_MAX_LOCAL_ADDRESSES = 64;

// Yields the host's address of the given index (0, 1, ...); 0 past the last.
typedef int (*IPFilterAddressSource)(int index, uint8_t address[4]);

// Create and delete
int IPFilter_Create(IPFilter** filter);
void IPFilter_Destroy(IPFilter** filter);

// Configure
int IPFilter_SetDefault(IPFilter* filter, int action);
int IPFilter_SetTrace(IPFilter* filter, int on);

// Operate
// Adds the range from..to (both included) or, for a range already present,
// stores the new action. 0 for a range that ends before it starts, or when
// the filter is full.
int IPFilter_Add(IPFilter* filter, const uint8_t from[4], const uint8_t to[4], int action,
                 const char* label);
// A Deny rule for each of the host's own addresses, labelled "Local IP".
int IPFilter_AddLocalAddresses(IPFilter* filter, IPFilterAddressSource source);
int IPFilter_Clear(IPFilter* filter);

// Query
// 1 when the address is allowed, 0 when denied. The port is only traced.
int IPFilter_Check(IPFilter* filter, const uint8_t address[4], int port);
int IPFilter_GetCount(IPFilter* filter, int* count);
// Writes every rule to the debug log.
int IPFilter_Dump(IPFilter* filter);
