/*
 * Exercises the IP list of peer and web-source members through its C interface, with time driven
 * by a fake millisecond tick that SetUp installs and TearDown removes. A member is identified by
 * kind and address, and also by port when port matching is on. A repeated report bumps the hits
 * and resets the attempts, and GetNextPending picks due members by fewest attempts and then lowest
 * address, moving each one to connecting. The tests also cover refused addresses, peer-ID lookup,
 * state filtering, retry intervals and attempt limits, connection timing and totals, expiry, the
 * member cap, the added hook and fatal misuse.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "BASE/iplist.h"
#include "platform/clock.h"
#include "runtime/vela-core.h"
#include "tests/support/log_capture.h"

namespace {

// Atomic, so that reads through the tick source need no extra lock; SetUp sets it back to 0 before
// each test.
std::atomic<uint64_t> fakeMs{1000000};

uint64_t fakeTick(void) {
    return fakeMs.load();
}

struct Address {
    uint8_t bytes[4];
};

Address ip(int a, int b, int c, int d) {
    return Address{{(uint8_t)a, (uint8_t)b, (uint8_t)c, (uint8_t)d}};
}

class IPListTest : public testing::Test {
  protected:
    void SetUp() override {
        // Zeroed before the source is installed, so every test starts at time 0 and its advance
        // calls give exact ages.
        fakeMs = 0;
        Platform_SetTickSource(fakeTick);
        ASSERT_EQ(1, IPList_Create(&list));
    }
    void TearDown() override {
        IPList_Destroy(&list);
        EXPECT_EQ(nullptr, list);
        Platform_SetTickSource(nullptr);
    }
    // Seconds become whole milliseconds, truncated; for example, 1.5 becomes 1500 and 0.0015
    // becomes 1.
    void advance(double seconds) { fakeMs += (uint64_t)(seconds * 1000.0); }

    // A refusal records an EXPECT failure and returns nullptr, so tests that expect refusals call
    // IPList_Add directly.
    IPListMember* add(Address address, int port, int kind = IPLIST_PEER) {
        IPListMember* member = nullptr;
        EXPECT_EQ(1, IPList_Add(list, &member, kind, address.bytes, port));
        return member;
    }
    IPListMemberInfo infoOf(IPListMember* member) {
        IPListMemberInfo info;
        EXPECT_EQ(1, IPList_GetInfo(list, member, &info));
        return info;
    }
    int count() {
        int value = -1;
        IPList_GetCount(list, &value);
        return value;
    }
    // The addresses picked, in order, until nothing is due.
    std::vector<std::string> pickAll(int kind = IPLIST_PEER) {
        std::vector<std::string> picked;
        IPListMember* member = nullptr;
        // Each pick moves the member out of the pickable states, so the loop ends; the cap of 1000
        // stops it if a member keeps coming back.
        while (IPList_GetNextPending(list, &member, kind) && picked.size() < 1000) {
            uint8_t address[4];
            int port = 0;
            IPList_GetAddress(list, member, address, &port);
            picked.push_back(std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                             std::to_string(address[2]) + "." + std::to_string(address[3]) + ":" +
                             std::to_string(port));
        }
        return picked;
    }

    IPList* list = nullptr;
};

// ---- Adding and finding ---------------------------------------------------------------

TEST_F(IPListTest, AReportedAddressCountsHitsAndTakesTheNewPort) {
    IPListMember* first = add(ip(10, 0, 0, 1), 6881);
    IPListMember* picked = nullptr;
    // Picking counts one attempt, as the next lines check.
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked, IPLIST_PEER));
    EXPECT_EQ(first, picked);
    EXPECT_EQ(1, infoOf(first).attempts);
    // A second report at a new port returns the same member: hits go to 2, attempts go back to 0
    // and the port becomes 7000.
    IPListMember* again = add(ip(10, 0, 0, 1), 7000);
    EXPECT_EQ(first, again);
    EXPECT_EQ(1, count());
    IPListMemberInfo info = infoOf(first);
    EXPECT_EQ(2, info.hits);
    EXPECT_EQ(0, info.attempts);
    EXPECT_EQ(7000, info.port);
    EXPECT_EQ(MemberConnecting, info.state); // a report leaves the state alone
    // Another kind at the same address is another member.
    IPListMember* web = add(ip(10, 0, 0, 1), 80, IPLIST_WEBSOURCE);
    EXPECT_NE(first, web);
    EXPECT_EQ(2, count());
}

TEST_F(IPListTest, WithPortMatchingEachPortIsAMember) {
    // With port matching on, the port is part of a member's identity.
    IPList_SetMatchPorts(list, 1);
    IPListMember* a = add(ip(10, 0, 0, 1), 6881);
    IPListMember* b = add(ip(10, 0, 0, 1), 6882);
    EXPECT_NE(a, b);
    EXPECT_EQ(2, count());
    IPListMember* found = nullptr;
    Address address = ip(10, 0, 0, 1);
    // Port 0 matches the first member at the address, while an unknown port fails and sets the out
    // pointer to null.
    EXPECT_EQ(1, IPList_Find(list, &found, IPLIST_PEER, address.bytes, 0));
    EXPECT_EQ(a, found);
    EXPECT_EQ(1, IPList_Find(list, &found, IPLIST_PEER, address.bytes, 6882));
    EXPECT_EQ(b, found);
    EXPECT_EQ(0, IPList_Find(list, &found, IPLIST_PEER, address.bytes, 6883));
    EXPECT_EQ(nullptr, found);
    // The same address and port under another kind is not found.
    EXPECT_EQ(0, IPList_Find(list, &found, IPLIST_WEBSOURCE, address.bytes, 6881));
}

// accepted is both the expected return of the add and the expected count afterwards, 0 or 1.
struct RefusalCase {
    Address address;
    int port;
    int accepted;
};

// Lets gtest print a case as address:port in failure messages.
void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << (int)c.address.bytes[0] << "." << (int)c.address.bytes[1] << "."
         << (int)c.address.bytes[2] << "." << (int)c.address.bytes[3] << ":" << c.port;
}

class IPListRefusalTest : public IPListTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(IPListRefusalTest, AddressesThatCannotBePeersAreRefused) {
    const RefusalCase& c = GetParam();
    IPListMember* member = nullptr;
    EXPECT_EQ(c.accepted, IPList_Add(list, &member, IPLIST_PEER, c.address.bytes, c.port));
    EXPECT_EQ(c.accepted, count());
    EXPECT_EQ(c.accepted != 0, member != nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, IPListRefusalTest,
    testing::Values(
        RefusalCase{ip(10, 0, 0, 1), 0, 0}, RefusalCase{ip(10, 0, 0, 1), -1, 0},
        RefusalCase{ip(10, 0, 0, 1), 65536, 0}, RefusalCase{ip(0, 0, 0, 0), 6881, 0},
        RefusalCase{ip(0, 1, 2, 3), 6881, 0}, RefusalCase{ip(0, 255, 255, 255), 6881, 0},
        RefusalCase{ip(224, 0, 0, 1), 6881, 0}, RefusalCase{ip(239, 255, 255, 250), 1900, 0},
        RefusalCase{ip(255, 255, 255, 255), 6881, 0}, RefusalCase{ip(1, 0, 0, 0), 1, 1},
        RefusalCase{ip(10, 0, 0, 1), 65535, 1}, RefusalCase{ip(127, 0, 0, 1), 6881, 1},
        RefusalCase{ip(223, 255, 255, 255), 6881, 1}, RefusalCase{ip(240, 0, 0, 1), 6881, 1}));

TEST_F(IPListTest, AddingVisitsOnlyMembersOfTheSameAddress) {
    // 1500 members at 10.(i/256).(i%256).1, all with fourth byte 1.
    for (int index = 0; index < 1500; index++)
        add(ip(10, index / 256, index % 256, 1), 6881);
    IPList_SetTrace(list, 1);
    LogCapture printed(LogCapture::KeepOutputs);
    add(ip(10, 3, 7, 2), 6881); // new, in the middle of the list
    EXPECT_EQ(0, printed.printsWith("Compare member"));
    EXPECT_EQ(1, printed.printsWith("Add member (1) [10.3.7.2:6881]"));
    add(ip(10, 2, 9, 1), 7000); // known
    EXPECT_EQ(1, printed.printsWith("Compare member [10.2.9.1:6881] 0 (1:1:1)"));
    EXPECT_EQ(1, printed.printsWith("Duplicate member [10.2.9.1:7000 (6881)] (H:1 U:0)"));
    // 1500 plus the one new member; the known one adds nothing.
    EXPECT_EQ(1501, count());
}

TEST_F(IPListTest, FindingByPeerIdFollowsAddressOrder) {
    uint8_t id[20];
    memset(id, 'x', sizeof(id));
    IPListMember* high = add(ip(10, 0, 0, 9), 1);
    IPListMember* low = add(ip(10, 0, 0, 2), 1);
    IPListMember* lowWeb = add(ip(10, 0, 0, 2), 1, IPLIST_WEBSOURCE);
    IPList_SetPeerID(list, high, id, 20);
    IPList_SetPeerID(list, lowWeb, id, 20);
    IPListMember* found = nullptr;
    EXPECT_EQ(1, IPList_FindByPeerID(list, &found, id));
    EXPECT_EQ(lowWeb, found);
    IPList_SetPeerID(list, low, id, 20);
    EXPECT_EQ(1, IPList_FindByPeerID(list, &found, id));
    EXPECT_EQ(low, found); // equal addresses keep the order they were added in
    id[19] = 'y';
    // Changing the last byte leaves no member with that id, so the lookup fails and sets the out
    // pointer to null.
    EXPECT_EQ(0, IPList_FindByPeerID(list, &found, id));
    EXPECT_EQ(nullptr, found);
}

// ---- Picking --------------------------------------------------------------------------

TEST_F(IPListTest, MembersArePickedByAttemptsThenAddress) {
    add(ip(192, 168, 1, 5), 1);
    add(ip(10, 0, 0, 7), 2);
    add(ip(172, 16, 0, 1), 3);
    add(ip(10, 0, 0, 3), 4);
    add(ip(9, 1, 1, 1), 5, IPLIST_WEBSOURCE);
    // Every member has zero attempts, so the picks follow ascending address, not the order they
    // were added in; the web source appears only when that kind is picked.
    std::vector<std::string> expected = {"10.0.0.3:4", "10.0.0.7:2", "172.16.0.1:3",
                                         "192.168.1.5:1"};
    EXPECT_EQ(expected, pickAll());
    EXPECT_EQ(std::vector<std::string>{"9.1.1.1:5"}, pickAll(IPLIST_WEBSOURCE));
}

TEST_F(IPListTest, FewerAttemptsWinOverALowerAddress) {
    IPList_SetRetryInterval(list, 10);
    IPListMember* low = add(ip(10, 0, 0, 1), 1);
    IPListMember* member = nullptr;
    ASSERT_EQ(1, IPList_GetNextPending(list, &member, IPLIST_PEER));
    EXPECT_EQ(low, member);
    // low now has one attempt and waits in Retry. After 11 s of a 10 s interval both members are
    // due, and high, with zero attempts, is picked first despite its higher address.
    IPList_SetState(list, low, MemberRetry);
    IPListMember* high = add(ip(10, 0, 0, 2), 1);
    advance(11);
    ASSERT_EQ(1, IPList_GetNextPending(list, &member, IPLIST_PEER));
    EXPECT_EQ(high, member);
    ASSERT_EQ(1, IPList_GetNextPending(list, &member, IPLIST_PEER));
    EXPECT_EQ(low, member);
}

TEST_F(IPListTest, OnlyStatesFromNewUpArePicked) {
    const int unpickable[] = {MemberConnecting, MemberConnected, MemberClosed, MemberFiltered,
                              MemberBlocked};
    int port = 1;
    for (int state : unpickable) {
        IPList_SetState(list, add(ip(10, 0, 0, port), port), state);
        port++;
    }
    IPListMember* member = nullptr;
    EXPECT_EQ(0, IPList_GetNextPending(list, &member, IPLIST_PEER));
    IPListMember* retry = add(ip(10, 0, 0, 99), 99);
    IPList_SetState(list, retry, MemberRetry);
    // A member set to Retry without any attempt is due at once, and picking it sets it to
    // Connecting.
    EXPECT_EQ(1, IPList_GetNextPending(list, &member, IPLIST_PEER));
    EXPECT_EQ(retry, member);
    int state = 0;
    IPList_GetState(list, member, &state);
    EXPECT_EQ(MemberConnecting, state);
}

TEST_F(IPListTest, AMemberWaitsTheRetryIntervalAndAttemptsAreBounded) {
    IPList_SetMaxAttempts(list, 1);
    IPList_SetRetryInterval(list, 120);
    IPList_SetTrace(list, 1);
    IPListMember* member = add(ip(10, 0, 0, 1), 6881);
    IPListMember* picked = nullptr;
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked, IPLIST_PEER));
    IPList_SetState(list, member, MemberRetry);
    advance(120);
    LogCapture printed(LogCapture::KeepOutputs);
    // After exactly 120 s of a 120 s interval the member is not yet due, and the trace counts it
    // as pending for retry; one more second makes it due.
    EXPECT_EQ(0, IPList_GetNextPending(list, &picked, IPLIST_PEER));
    EXPECT_EQ(1, printed.printsWith("Nothing pending [1 total, 1 pending for retry]"));
    advance(1);
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked, IPLIST_PEER));
    EXPECT_EQ(1, printed.printsWith("Pending member [10.0.0.1:6881] (H:1 U:1)"));
    // A second failure: its attempt count now exceeds the maximum, so no amount of waiting makes
    // it due again.
    IPList_SetState(list, member, MemberRetry);
    advance(1000);
    EXPECT_EQ(0, IPList_GetNextPending(list, &picked, IPLIST_PEER)); // 2 attempts > 1
    add(ip(10, 0, 0, 1), 6881); // a new report allows new attempts
    EXPECT_EQ(1, IPList_GetNextPending(list, &picked, IPLIST_PEER));
}

// A transfer resumed after a pause dials its peers again at once.
TEST_F(IPListTest, AResetMemberIsDueAtOnce) {
    IPList_SetRetryInterval(list, 120);
    IPListMember* member = add(ip(10, 0, 0, 1), 6881);
    IPListMember* picked = nullptr;
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked, IPLIST_PEER));
    IPList_SetState(list, member, MemberRetry);
    advance(5);
    EXPECT_EQ(0, IPList_GetNextPending(list, &picked, IPLIST_PEER)); // waiting for its retry
    // Clears the retry wait, so a member picked 5 s into a 120 s interval is due immediately.
    IPList_ResetStates(list);
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked, IPLIST_PEER));
    EXPECT_EQ(member, picked);
}

// ---- States and counters --------------------------------------------------------------

TEST_F(IPListTest, ConnectionsAreCountedAndTimed) {
    IPListMember* member = add(ip(10, 0, 0, 1), 6881);
    IPList_MarkConnected(list, member);
    advance(30);
    IPList_SetState(list, member, MemberRetry);
    // Marking connected again from Retry starts a second span. ResetStates ends it at 12 s, so the
    // total is 30 + 12 = 42 s, and the reset also returns the member to New with connections and
    // hits at zero.
    IPList_MarkConnected(list, member);
    advance(12);
    IPList_ResetStates(list);
    IPListMemberInfo info = infoOf(member);
    EXPECT_DOUBLE_EQ(42.0, info.connectedTime);
    EXPECT_EQ(MemberNew, info.state);
    EXPECT_EQ(0, info.connections);
    EXPECT_EQ(0, info.hits);
    // Values above 32 bits check that the totals keep their full 64-bit width.
    IPList_SetTotals(list, member, 5ull << 32, 7ull << 32);
    uint64_t received = 0, sent = 0;
    IPList_GetTotals(list, member, &received, &sent);
    EXPECT_EQ(5ull << 32, received);
    EXPECT_EQ(7ull << 32, sent);
    IPList_SetOrigin(list, member, IPLIST_FROM_DHT);
    EXPECT_EQ(IPLIST_FROM_DHT, infoOf(member).origin);
}

TEST_F(IPListTest, ClearEmptiesTheList) {
    for (int index = 1; index <= 120; index++)
        add(ip(10, 1, 0, index), 6881);
    EXPECT_EQ(120, count());
    // After Clear nothing is pending, and the same address is added as a new member again.
    IPList_Clear(list);
    EXPECT_EQ(0, count());
    IPListMember* member = nullptr;
    EXPECT_EQ(0, IPList_GetNextPending(list, &member, IPLIST_PEER));
    add(ip(10, 1, 0, 1), 6881);
    EXPECT_EQ(1, count());
}

// ---- Expiry and the cap ---------------------------------------------------------------

TEST_F(IPListTest, ConnectedMembersExpireWhenIdleOnBothCounts) {
    IPListMember* idle = add(ip(10, 0, 0, 1), 6881);
    IPListMember* busy = add(ip(10, 0, 0, 2), 6881);
    IPListMember* picked = nullptr;
    IPList_GetNextPending(list, &picked, IPLIST_PEER);
    IPList_GetNextPending(list, &picked, IPLIST_PEER);
    IPList_MarkConnected(list, idle);
    IPList_MarkConnected(list, busy);
    // Both members were picked and connected, and then idle was closed. At 3600 s neither has
    // expired; at 3601 s only the closed one has, and the still-connected one stays.
    IPList_SetState(list, idle, MemberClosed);
    advance(3600);
    IPList_Expire(list);
    EXPECT_EQ(2, count()); // not more than the expiry yet
    advance(1);
    LogCapture printed(LogCapture::KeepOutputs);
    IPList_Expire(list);
    EXPECT_EQ(1, count()); // the connected one stays
    EXPECT_EQ(
        1, printed.printsWith("Expire (3601/3601) [10.0.0.1:6881 (6881)] (H:1 U:1 S:03) [ 00000"));
    IPListMember* found = nullptr;
    EXPECT_EQ(1, IPList_Find(list, &found, IPLIST_PEER, ip(10, 0, 0, 2).bytes, 0));
}

TEST_F(IPListTest, MembersThatNeverConnectedExpireByAge) {
    IPListMember* tried = add(ip(10, 0, 0, 1), 6881);
    add(ip(10, 0, 0, 2), 6881); // never tried
    IPListMember* reported = add(ip(10, 0, 0, 3), 6881);
    IPListMember* connecting = add(ip(10, 0, 0, 4), 6881);
    IPList_SetState(list, connecting, MemberConnecting);
    IPListMember* picked = nullptr;
    IPList_GetNextPending(list, &picked, IPLIST_PEER);
    ASSERT_EQ(tried, picked);
    IPList_SetState(list, tried, MemberRetry);
    advance(2000);
    add(ip(10, 0, 0, 3), 6881); // heard of again
    advance(1601);
    IPList_Expire(list);
    EXPECT_EQ(2, count());
    IPListMember* found = nullptr;
    EXPECT_EQ(1, IPList_Find(list, &found, IPLIST_PEER, ip(10, 0, 0, 3).bytes, 0));
    EXPECT_EQ(reported, found);
    EXPECT_EQ(1, IPList_Find(list, &found, IPLIST_PEER, ip(10, 0, 0, 4).bytes, 0));
    // With expiry set to 0, the test expects no member to expire even after 100000 more seconds.
    IPList_SetExpiry(list, 0);
    advance(100000);
    IPList_Expire(list);
    EXPECT_EQ(2, count());
}

TEST_F(IPListTest, TheListIsCappedUntilMembersExpire) {
    // Fills the list to its default maximum with distinct addresses 20.x.y.1.
    for (int index = 0; index < IPLIST_DEFAULT_MAX_MEMBERS; index++)
        add(ip(20, index / 256, index % 256, 1), 6881);
    LogCapture printed(LogCapture::KeepOutputs);
    IPListMember* member = nullptr;
    EXPECT_EQ(0, IPList_Add(list, &member, IPLIST_PEER, ip(30, 0, 0, 1).bytes, 6881));
    EXPECT_EQ(0, IPList_Add(list, &member, IPLIST_PEER, ip(30, 0, 0, 2).bytes, 6881));
    // Two refusals produce the full message only once.
    EXPECT_EQ(1, printed.printsWith("IP list full (2000 members)"));
    EXPECT_EQ(IPLIST_DEFAULT_MAX_MEMBERS, count());
    // A known member is still counted.
    EXPECT_EQ(1, IPList_Add(list, &member, IPLIST_PEER, ip(20, 0, 5, 1).bytes, 6881));
    EXPECT_EQ(2, infoOf(member).hits);
    advance(3601);
    // None of the filled members was ever tried, so all of them expire after 3601 s.
    IPList_Expire(list);
    EXPECT_EQ(0, count());
    EXPECT_EQ(1, IPList_Add(list, &member, IPLIST_PEER, ip(30, 0, 0, 1).bytes, 6881));
    // A maximum of 1 leaves no room beside the member just added.
    IPList_SetMaxMembers(list, 1);
    EXPECT_EQ(0, IPList_Add(list, &member, IPLIST_PEER, ip(30, 0, 0, 2).bytes, 6881));
}

// The hook runs for new members only, outside the lock: it may use the list.
TEST_F(IPListTest, TheAddedHookHearsOfNewMembersOnly) {
    // Carries the list, so the hook can query it and record the count it sees on each call.
    struct Heard {
        IPList* list;
        std::vector<int> counts;
    } heard{list, {}};
    IPList_SetAddedHook(
        list,
        [](void* context) {
            Heard* h = (Heard*)context;
            int value = -1;
            IPList_GetCount(h->list, &value);
            h->counts.push_back(value);
        },
        &heard);
    IPListMember* member = nullptr;
    add(ip(10, 0, 0, 1), 6881);
    add(ip(10, 0, 0, 1), 6881);                                                       // known
    EXPECT_EQ(0, IPList_Add(list, &member, IPLIST_PEER, ip(0, 0, 0, 1).bytes, 6881)); // refused
    add(ip(10, 0, 0, 2), 6881);
    // Counts of 1 and 2 show that the hook runs after the new member is already in the list; the
    // known report and the refusal left no entry.
    EXPECT_EQ((std::vector<int>{1, 2}), heard.counts);
    // A null hook stops further calls.
    IPList_SetAddedHook(list, nullptr, nullptr);
    add(ip(10, 0, 0, 3), 6881);
    EXPECT_EQ(2u, heard.counts.size());
}

// ---- Fatal reports --------------------------------------------------------------------

using IPListDeathTest = IPListTest;

TEST_F(IPListDeathTest, AForeignMemberOrHandleIsFatal) {
    // Each death case runs in a child process: a zeroed member, a null out pointer and a zeroed
    // list handle must each exit with code 1 and the given message.
    EXPECT_EXIT(
        {
            uint64_t fake[16] = {};
            IPList_SetState(list, (IPListMember*)fake, MemberNew);
        },
        testing::ExitedWithCode(1), "Struct mismatch");
    EXPECT_EXIT(IPList_Add(list, nullptr, IPLIST_PEER, ip(1, 2, 3, 4).bytes, 1),
                testing::ExitedWithCode(1), "Pointer is NULL");
    EXPECT_EXIT(
        {
            uint64_t fake[16] = {};
            IPList_Clear((IPList*)fake);
        },
        testing::ExitedWithCode(1), "Class mismatch");
}

} // namespace
