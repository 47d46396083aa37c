// Torrents for the engine's tests: a Base whose content is a small loaded
// torrent, and stand-ins for the network parts (swarm, HTTP sources,
// tracker) that the tests attach to a Base and steer by hand.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/slice.h"
#include "runtime/bitfield.h"
#include "tests/BASE/torrent_fixture.h"

namespace engine {

// Loads a single-file torrent of `total` bytes in pieces of `pieceLength`
// into the Base's content.
inline void loadTorrent(Base* base, fixture::TempFolder& folder, int64_t pieceLength, int64_t total,
                        const std::string& name = "content.bin") {
    // Writes the encoded torrent into the temporary folder and points the content at it; an ASSERT
    // failure here returns only from this helper, so the calling test carries on.
    fixture::TorrentSpec spec;
    spec.name = name;
    spec.single = true;
    spec.pieceLength = pieceLength;
    spec.files = {{{name}, total}};
    std::string path = folder / (name + ".torrent");
    writeFile(path, fixture::encode(spec));
    Content* content = Base_GetContent(base);
    ASSERT_EQ(Content_SetSource(content, CONTENT_SOURCE_FILE, path.c_str()), 1);
    ASSERT_EQ(Content_Load(content), 1);
}

inline BitField* haveOf(Base* base) {
    // Starts null, so a call that fills nothing yields null.
    BitField* have = nullptr;
    Content_GetHave(Base_GetContent(base), &have);
    return have;
}

inline BitField* wantedOf(Base* base) {
    BitField* wanted = nullptr;
    Content_GetWanted(Base_GetContent(base), &wanted);
    return wanted;
}

// Marks every piece had except those listed.
inline void haveAllBut(Base* base, std::initializer_list<int> missing) {
    // With four pieces and {2}, pieces 0, 1 and 3 are had; an empty list marks the torrent
    // complete.
    BitField* have = haveOf(base);
    BitField_SetAll(have);
    for (int index : missing)
        BitField_Clear(have, index);
}

// ---- A stand-in for the swarm or the HTTP sources -------------------------------------

struct FakeConnection {
    // Owned by the FakePart that created it, which clears and destroys it.
    SliceQueue* requests = nullptr;
    // Handed to the Base unchanged by the connection lookup op, along with the two times below.
    int good = 1;
    double meanBlockInterval = 0;
    double lastFillTime = 0;
    // When 0, the cancel-all op fails and leaves the queue untouched.
    int cancelAllWorks = 1;
    int cancelledAll = 0;
    int closed = 0;
    std::string closeReason;
    std::vector<int> cancelledPieces;
    std::vector<SliceRequest> cancelledBlocks;
};

// A single record type stands in for either the swarm or the HTTP sources: tests set the figure
// fields directly, and the op table reads them or bumps the counters.
struct FakePart {
    std::deque<FakeConnection> connections; // stable addresses as connections are added
    // Copied into the Base's per-piece counts, up to whichever is shorter of this vector and the
    // piece count.
    std::vector<uint8_t> availability;
    BaseTotals totals = {};
    BaseRates readRates = {}, writeRates = {};
    int64_t incoming = 0, outgoing = 0, accepted = 0, made = 0;
    int connecting = 0;
    // -1 until the Base sets an order or rate limit through the ops.
    int order = -1;
    int rateLimit[2] = {-1, -1};
    std::vector<int> runningCalls;
    // Atomic because the engine thread increments it while the test thread reads it.
    std::atomic<int> processed{0};
    int peerStateLogs = 0;
    // When set, the destroy op increments the integer it points to.
    int* destroyed = nullptr;
    // Optional hooks for concurrency tests.
    std::mutex lock;
    std::function<void(FakePart*)> onProcess;
    // Called before the lock is taken, so a hook may lock it itself without deadlocking.
    std::function<void(FakePart*, int)> onRunning;

    // A connection with its own request queue (deleted with the part).
    FakeConnection& add(Base* base) {
        // Because deque::emplace_back keeps existing elements in place, handles already given to
        // the Base remain valid.
        connections.emplace_back();
        SliceQueue_Create(&connections.back().requests);
        SliceQueue_SetParent(connections.back().requests, base);
        return connections.back();
    }
    // Only the request queues are freed here; the record itself belongs to the test.
    ~FakePart() {
        for (auto& c : connections) {
            SliceQueue_Clear(c.requests);
            SliceQueue_Destroy(&c.requests);
        }
    }
    static FakePart* of(void* record) { return static_cast<FakePart*>(record); }
    // A handle is a FakeConnection's address, so any other pointer finds nothing and the ops
    // return 0.
    FakeConnection* find(void* handle) {
        for (auto& c : connections)
            if (&c == handle) return &c;
        return nullptr;
    }
};

inline const BasePartOps* fakePartOps() {
    // Initialised by position, so each lambda must sit at its field's place in BasePartOps; the
    // null entries leave those ops unset.
    static const BasePartOps ops = {
        [](void** part) {
            FakePart* fake = FakePart::of(*part);
            // Counts the release and nulls the caller's pointer without deleting the record.
            if (fake->destroyed) (*fake->destroyed)++;
            *part = nullptr;
        },
        [](void* part) {
            FakePart* fake = FakePart::of(part);
            fake->processed++;
            if (fake->onProcess) fake->onProcess(fake);
            return 1;
        },
        [](void* part, int on) {
            FakePart* fake = FakePart::of(part);
            if (fake->onRunning) fake->onRunning(fake, on);
            std::lock_guard<std::mutex> hold(fake->lock);
            fake->runningCalls.push_back(on);
            return 1;
        },
        [](void* part, int order) {
            FakePart::of(part)->order = order;
            return 1;
        },
        [](void* part, int first, int second) {
            FakePart::of(part)->rateLimit[0] = first;
            FakePart::of(part)->rateLimit[1] = second;
            return 1;
        },
        [](void* part, int64_t* in, int64_t* out) {
            *in = FakePart::of(part)->incoming;
            *out = FakePart::of(part)->outgoing;
            return 1;
        },
        [](void* part, int64_t* accepted, int64_t* made) {
            *accepted = FakePart::of(part)->accepted;
            *made = FakePart::of(part)->made;
            return 1;
        },
        [](void* part, int* count) {
            *count = FakePart::of(part)->connecting;
            return 1;
        },
        [](void* part, BaseTotals* totals) {
            *totals = FakePart::of(part)->totals;
            return 1;
        },
        [](void* part, BaseRates* rates) {
            *rates = FakePart::of(part)->readRates;
            return 1;
        },
        [](void* part, BaseRates* rates) {
            *rates = FakePart::of(part)->writeRates;
            return 1;
        },
        [](void* part, uint8_t* counts, int pieceCount) {
            FakePart* fake = FakePart::of(part);
            // With three availability entries and a pieceCount of 4, counts[3] is left as it was.
            for (int i = 0; i < pieceCount && i < (int)fake->availability.size(); i++)
                counts[i] = fake->availability[(size_t)i];
            return 1;
        },
        [](void* part) {
            FakePart::of(part)->peerStateLogs++;
            return 1;
        },
        [](void* part, int position, BaseConnection* out) {
            FakePart* fake = FakePart::of(part);
            // For example, position 2 with two connections returns 0.
            if (position < 0 || position >= (int)fake->connections.size()) return 0;
            FakeConnection& c = fake->connections[(size_t)position];
            *out = {&c, c.requests, c.good, c.meanBlockInterval, c.lastFillTime, &c};
            return 1;
        },
        [](void* part, void* connection) {
            FakeConnection* c = FakePart::of(part)->find(connection);
            if (!c || !c->cancelAllWorks) return 0;
            c->cancelledAll++;
            SliceQueue_Clear(c->requests);
            return 1;
        },
        [](void* part, void* connection, int index) {
            FakeConnection* c = FakePart::of(part)->find(connection);
            if (!c) return 0;
            c->cancelledPieces.push_back(index);
            // Records the index, then drops that piece's pending requests.
            SliceQueue_RemovePiece(c->requests, index, nullptr);
            return 1;
        },
        [](void* part, void* connection, const char* reason, int) {
            FakeConnection* c = FakePart::of(part)->find(connection);
            if (!c) return 0;
            c->closed++;
            // The trailing int argument is ignored.
            c->closeReason = reason;
            return 1;
        },
        nullptr, // SetFastOffered
        [](void* part, void* connection, int index, int offset, int length) {
            FakeConnection* c = FakePart::of(part)->find(connection);
            if (!c) return 0;
            c->cancelledBlocks.push_back({index, offset, length});
            // The result reflects whether the queue held that block.
            return SliceQueue_Remove(c->requests, index, offset, length);
        },
        nullptr, // PieceVerified
    };
    return &ops;
}

// ---- A stand-in for the tracker client ---------------------------------------------------

struct FakeTracker {
    std::atomic<int> running{0};
    // Passes the "stopped" announce takes after a stop; -1: it never ends.
    std::atomic<int> stopPasses{0};
    std::atomic<int> pendingPasses{0};
    std::atomic<int> completions{0};
    std::atomic<int> processed{0};
    std::atomic<int> announcing{0};
    int* destroyed = nullptr;
    static FakeTracker* of(void* record) { return static_cast<FakeTracker*>(record); }
};

inline const BaseTrackerOps* fakeTrackerOps() {
    // Set up by position like the part table; the null entry leaves that op unset.
    static const BaseTrackerOps ops = {
        [](void** tracker) {
            FakeTracker* fake = FakeTracker::of(*tracker);
            if (fake->destroyed) (*fake->destroyed)++;
            *tracker = nullptr;
        },
        [](void* tracker, int on) {
            FakeTracker* fake = FakeTracker::of(tracker);
            // Only a running-to-stopped change reloads the count, so a second stop does not
            // restart it; with stopPasses 2, the tracker stays active for two process passes after
            // the stop.
            if (!on && fake->running) fake->pendingPasses = fake->stopPasses.load();
            fake->running = on;
            return 1;
        },
        [](void* tracker) {
            FakeTracker* fake = FakeTracker::of(tracker);
            // A value of -1 never reaches 0, so the tracker stays active forever.
            return fake->running || fake->pendingPasses != 0 ? 1 : 0;
        },
        [](void* tracker) {
            FakeTracker* fake = FakeTracker::of(tracker);
            fake->processed++;
            // Decrements only while stopped and positive, which leaves -1 untouched.
            if (!fake->running && fake->pendingPasses > 0) fake->pendingPasses--;
            return 1;
        },
        [](void* tracker) {
            FakeTracker::of(tracker)->completions++;
            return 1;
        },
        nullptr, // UseFast
        [](void* tracker) { return FakeTracker::of(tracker)->announcing.load(); },
    };
    return &ops;
}

} // namespace engine
