/*
 * Exercises the IP filter through its C interface. A fixture creates one filter per test and
 * destroys it afterwards, and small helpers add a rule between two four-byte addresses, check an
 * address on a fixed port and read the rule count. A check answers 1 to allow and 0 to deny, and
 * falls back to the filter's default when no rule holds the address. The tests cover duplicate
 * rules, the narrowest-rule choice, ranges that reach across first-byte buckets, a randomized
 * comparison against a linear reference search, refused ranges, host addresses, the rule cap and
 * fatal misuse.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "BASE/ipfilter.h"
#include "net/socket.h"
#include "runtime/vela-core.h"
#include "tests/support/log_capture.h"

namespace {

// Wraps the four bytes so that helpers can return an address by value and hand its bytes straight
// to the C calls.
struct Address {
    uint8_t bytes[4];
};

Address ip(int a, int b, int c, int d) {
    return Address{{(uint8_t)a, (uint8_t)b, (uint8_t)c, (uint8_t)d}};
}

// Splits a 32-bit key into bytes, most significant first, so key order is address order; for
// example 0x0A010203 becomes 10.1.2.3.
Address fromKey(uint32_t key) {
    return ip((int)(key >> 24), (int)(key >> 16) & 255, (int)(key >> 8) & 255, (int)key & 255);
}

class IPFilterTest : public testing::Test {
  protected:
    // An ASSERT in SetUp stops the test body, so no test runs against a filter that was never
    // created.
    void SetUp() override { ASSERT_EQ(1, IPFilter_Create(&filter)); }
    void TearDown() override {
        // Destroy takes the handle's address, and the next line expects it to set the pointer to
        // null.
        IPFilter_Destroy(&filter);
        EXPECT_EQ(nullptr, filter);
    }
    int add(Address from, Address to, int action, const char* label = "test") {
        return IPFilter_Add(filter, from.bytes, to.bytes, action, label);
    }
    // Every probe uses port 6881, which is why the traced hit message shows ":6881".
    int check(Address address) { return IPFilter_Check(filter, address.bytes, 6881); }
    int count() {
        // Starts at -1 so that a count the call never writes shows up as a mismatch rather than as
        // a plausible zero.
        int value = -1;
        IPFilter_GetCount(filter, &value);
        return value;
    }

    IPFilter* filter = nullptr;
};

TEST_F(IPFilterTest, AnEmptyFilterAnswersItsDefault) {
    // A fresh filter allows when no rule holds the address; only SetDefault turns the fallback to
    // deny.
    EXPECT_EQ(1, check(ip(10, 0, 0, 1)));
    IPFilter_SetDefault(filter, IPFILTER_DENY);
    EXPECT_EQ(0, check(ip(10, 0, 0, 1)));
    EXPECT_EQ(0, check(ip(255, 255, 255, 255)));
}

TEST_F(IPFilterTest, AOneAddressRuleAndItsDuplicate) {
    EXPECT_EQ(1, add(ip(10, 0, 0, 5), ip(10, 0, 0, 5), IPFILTER_DENY));
    EXPECT_EQ(0, check(ip(10, 0, 0, 5)));
    EXPECT_EQ(1, check(ip(10, 0, 0, 4)));
    EXPECT_EQ(1, check(ip(10, 0, 0, 6)));
    // Tracing is switched on before the second add, so the duplicate and hit messages are printed
    // and captured.
    IPFilter_SetTrace(filter, 1);
    LogCapture printed(LogCapture::KeepOutputs);
    // The same range added again succeeds, but it replaces the action and label instead of making
    // a second rule; count stays 1 and the address is now allowed.
    EXPECT_EQ(1, add(ip(10, 0, 0, 5), ip(10, 0, 0, 5), IPFILTER_ALLOW, "again"));
    EXPECT_EQ(1, printed.printsWith("Duplicate filter [10.0.0.5 to 10.0.0.5] [Allow] [again]"));
    EXPECT_EQ(1, check(ip(10, 0, 0, 5)));
    EXPECT_EQ(1, printed.printsWith("Filter hit (10.0.0.5:6881) [10.0.0.5 to 10.0.0.5] [Allow]"));
    EXPECT_EQ(1, count());
}

TEST_F(IPFilterTest, TheNarrowestRuleDecides) {
    add(ip(10, 0, 0, 0), ip(10, 255, 255, 255), IPFILTER_DENY);
    add(ip(10, 1, 0, 0), ip(10, 1, 255, 255), IPFILTER_ALLOW);
    add(ip(10, 1, 2, 3), ip(10, 1, 2, 3), IPFILTER_DENY);
    EXPECT_EQ(0, check(ip(10, 0, 0, 1)));
    EXPECT_EQ(1, check(ip(10, 1, 2, 2)));
    EXPECT_EQ(0, check(ip(10, 1, 2, 3)));
    EXPECT_EQ(0, check(ip(10, 2, 0, 0)));
    EXPECT_EQ(1, check(ip(11, 0, 0, 0)));
    // Of two equally narrow rules holding an address, the earlier one wins.
    add(ip(20, 0, 0, 0), ip(20, 0, 0, 9), IPFILTER_ALLOW);
    add(ip(20, 0, 0, 5), ip(20, 0, 0, 14), IPFILTER_DENY);
    IPFilter_SetDefault(filter, IPFILTER_DENY);
    EXPECT_EQ(1, check(ip(20, 0, 0, 7)));
    EXPECT_EQ(0, check(ip(20, 0, 0, 12)));
}

TEST_F(IPFilterTest, ARangeFromAnEarlierBucketIsFound) {
    // Starts in the bucket of 9.x.x.x and reaches through 10.x.x.x into 11.
    add(ip(9, 255, 0, 0), ip(11, 0, 0, 255), IPFILTER_DENY);
    // Rules that start in the later buckets themselves.
    add(ip(10, 5, 0, 0), ip(10, 5, 0, 0), IPFILTER_ALLOW);
    add(ip(11, 9, 0, 0), ip(11, 9, 0, 0), IPFILTER_DENY);
    EXPECT_EQ(0, check(ip(9, 255, 0, 0)));
    EXPECT_EQ(0, check(ip(10, 0, 0, 1)));
    EXPECT_EQ(0, check(ip(10, 200, 0, 0)));
    EXPECT_EQ(1, check(ip(10, 5, 0, 0)));
    EXPECT_EQ(0, check(ip(11, 0, 0, 255)));
    EXPECT_EQ(1, check(ip(11, 0, 1, 0)));
    EXPECT_EQ(1, check(ip(9, 254, 255, 255)));
    // A rule over everything, added last, is seen from every bucket.
    add(ip(0, 0, 0, 0), ip(255, 255, 255, 255), IPFILTER_DENY);
    EXPECT_EQ(0, check(ip(200, 1, 1, 1)));
    EXPECT_EQ(0, check(ip(11, 0, 1, 0)));
    EXPECT_EQ(1, check(ip(10, 5, 0, 0)));
}

// The narrowest holding rule, the earliest in order (start, then end) among equals.
int referenceCheck(const std::vector<std::vector<uint32_t>>& rules, uint32_t key, int fallback) {
    // Linear scan over every rule, each stored as {start, end, action}. Width is end minus start,
    // and on a tie the lower start wins. Because the test merges identical ranges, an equal width
    // with an equal start cannot occur.
    const std::vector<uint32_t>* kept = nullptr;
    for (const auto& rule : rules) {
        if (rule[0] > key || rule[1] < key) continue;
        if (!kept || rule[1] - rule[0] < (*kept)[1] - (*kept)[0] ||
            (rule[1] - rule[0] == (*kept)[1] - (*kept)[0] && rule[0] < (*kept)[0]))
            kept = &rule;
    }
    return kept ? (int)(*kept)[2] : fallback;
}

TEST_F(IPFilterTest, ChecksAgreeWithAPlainSearchOverManyRanges) {
    // A fixed seed makes the ranges and probes the same on every run.
    std::mt19937 random(20080502);
    std::vector<std::vector<uint32_t>> rules;
    for (int index = 0; index < 600; index++) {
        uint32_t start = random();
        // Mostly short ranges, some spanning several buckets.
        uint32_t span = index % 10 == 0 ? random() % 0x08000000u : random() % 4096;
        // Clamps a range that would wrap past the top; for example, start 0xFFFFFF00 with span
        // 0x200 would wrap to 0xFF, so the end becomes 0xFFFFFFFF.
        uint32_t end = start + span < start ? 0xFFFFFFFFu : start + span;
        uint32_t action = random() % 2;
        bool known = false;
        // Mirrors the filter's duplicate handling: the same start and end overwrite the action.
        // The reference list therefore holds one entry per range, and its size must equal the
        // filter's count.
        for (auto& rule : rules)
            if (rule[0] == start && rule[1] == end) {
                rule[2] = action;
                known = true;
            }
        if (!known) rules.push_back({start, end, action});
        // The raw 0 or 1 action goes to the filter and is later compared directly with check's
        // result.
        ASSERT_EQ(1, add(fromKey(start), fromKey(end), (int)action));
    }
    EXPECT_EQ((int)rules.size(), count());
    // An allow default matches the reference fallback of 1.
    IPFilter_SetDefault(filter, IPFILTER_ALLOW);
    for (int probe = 0; probe < 20000; probe++) {
        // Half the probes land inside a rule, at its edges or just beside it.
        uint32_t key = random();
        if (probe % 2) {
            const auto& rule = rules[random() % rules.size()];
            // rule[0] - 1 and rule[1] + 1 wrap as unsigned values at the ends of the space, which
            // still gives valid probes at the opposite end.
            uint32_t offsets[] = {rule[0], rule[1], rule[0] - 1, rule[1] + 1,
                                  rule[0] + (rule[1] - rule[0]) / 2};
            // Only odd probes reach this line, and probe % 5 cycles through all five offsets over
            // time.
            key = offsets[probe % 5];
        }
        ASSERT_EQ(referenceCheck(rules, key, 1), check(fromKey(key))) << std::hex << key;
    }
}

TEST_F(IPFilterTest, ARangeThatEndsBeforeItStartsIsRefused) {
    LogCapture printed(LogCapture::KeepOutputs);
    EXPECT_EQ(0, add(ip(10, 0, 0, 9), ip(10, 0, 0, 1), IPFILTER_DENY));
    EXPECT_EQ(1, printed.printsWith("Filter range ends before it starts"));
    EXPECT_EQ(0, count());
    EXPECT_EQ(1, check(ip(10, 0, 0, 5)));
}

uint8_t localAddresses[3][4] = {{192, 168, 1, 20}, {10, 8, 0, 2}, {127, 0, 0, 1}};

// Host-address source: it fills the address for indices 0 to 2 and returns 0 past them, which ends
// the filter's loop after three rules.
int fakeHostAddress(int index, uint8_t address[4]) {
    if (index < 0 || index >= 3) return 0;
    for (int b = 0; b < 4; b++)
        address[b] = localAddresses[index][b];
    return 1;
}

// Never returns 0. It yields 10.0.(index >> 8).(index & 255), which is distinct for each index
// below 65536, so only the filter's limit stops it and count reaches IPFILTER_MAX_LOCAL_ADDRESSES.
int endlessHostAddresses(int index, uint8_t address[4]) {
    address[0] = 10;
    address[1] = 0;
    address[2] = (uint8_t)(index >> 8);
    address[3] = (uint8_t)index;
    return 1;
}

TEST_F(IPFilterTest, LocalAddressesAreDeniedAndDumped) {
    IPFilter_SetTrace(filter, 1);
    LogCapture printed(LogCapture::KeepOutputs);
    // The trace line shows that local rules are added with index 0, a deny action and the label
    // "Local IP".
    EXPECT_EQ(1, IPFilter_AddLocalAddresses(filter, fakeHostAddress));
    EXPECT_EQ(1,
              printed.printsWith("Add filter 0:[192.168.1.20 to 192.168.1.20] [Deny] [Local IP]"));
    EXPECT_EQ(0, check(ip(192, 168, 1, 20)));
    EXPECT_EQ(0, check(ip(10, 8, 0, 2)));
    EXPECT_EQ(0, check(ip(127, 0, 0, 1)));
    EXPECT_EQ(1, check(ip(192, 168, 1, 21)));
    // Dump prints one "Filter [" line per rule, three here, with no label after the action.
    IPFilter_Dump(filter);
    EXPECT_EQ(1, printed.printsWith("Filter [10.8.0.2 to 10.8.0.2] [Deny]\n"));
    EXPECT_EQ(3, printed.printsWith("Filter ["));
    IPFilter_Clear(filter);
    EXPECT_EQ(0, count());
    EXPECT_EQ(1, check(ip(127, 0, 0, 1)));
    // A source that never ends is cut off.
    IPFilter_AddLocalAddresses(filter, endlessHostAddresses);
    EXPECT_EQ(IPFILTER_MAX_LOCAL_ADDRESSES, count());
}

TEST_F(IPFilterTest, TheHostsOwnAddressesFromTheSocketLayer) {
    ASSERT_EQ(1, IPFilter_AddLocalAddresses(filter, Socket_GetHostAddress));
    uint8_t address[4];
    int index = 0;
    // Walks the socket layer's addresses with the same bound the filter applies, so every address
    // the filter took should be denied.
    for (; index < IPFILTER_MAX_LOCAL_ADDRESSES && Socket_GetHostAddress(index, address); index++)
        EXPECT_EQ(0, IPFilter_Check(filter, address, 0)) << index;
    EXPECT_LE(count(), index); // the same address twice is one rule
}

TEST_F(IPFilterTest, TheNumberOfRulesIsBounded) {
    // In ascending order, and spread over the address space.
    for (uint32_t index = 0; index < (uint32_t)IPFILTER_MAX_RULES; index++)
        ASSERT_EQ(1, add(fromKey(index * 7), fromKey(index * 7), IPFILTER_DENY));
    IPFilter_Clear(filter);
    for (uint32_t index = 0; index < (uint32_t)IPFILTER_MAX_RULES; index++)
        ASSERT_EQ(1, add(fromKey(index * 65521u), fromKey(index * 65521u), IPFILTER_DENY));
    LogCapture printed(LogCapture::KeepOutputs);
    // One more distinct rule on a full filter is refused and logged, and the address falls back to
    // allow.
    EXPECT_EQ(0, add(ip(200, 0, 0, 1), ip(200, 0, 0, 1), IPFILTER_DENY));
    EXPECT_EQ(1, printed.printsWith("IP filter full"));
    EXPECT_EQ(1, check(ip(200, 0, 0, 1)));
    // Changing a known rule still works.
    EXPECT_EQ(0, check(fromKey(10 * 65521u)));
    // Replacing the action of a stored range needs no new slot, so it is accepted even when the
    // filter is full.
    EXPECT_EQ(1, add(fromKey(10 * 65521u), fromKey(10 * 65521u), IPFILTER_ALLOW));
    EXPECT_EQ(1, check(fromKey(10 * 65521u)));
}

using IPFilterDeathTest = IPFilterTest;

TEST_F(IPFilterDeathTest, AForeignHandleIsFatal) {
    // The death test runs in a child process: a zeroed buffer posing as a handle must exit with
    // code 1, and so must a null address pointer.
    EXPECT_EXIT(
        {
            uint64_t fake[8] = {};
            IPFilter_Check((IPFilter*)fake, ip(1, 2, 3, 4).bytes, 1);
        },
        testing::ExitedWithCode(1), "Class mismatch");
    EXPECT_EXIT(IPFilter_Check(filter, nullptr, 1), testing::ExitedWithCode(1), "Pointer is NULL");
}

} // namespace
