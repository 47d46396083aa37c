/*
 * Runs a pool of worker threads that take piece jobs from a shared queue, hash each with SHA-1 and
 * file an outcome that the engine thread later collects. One VerifierQueue holds the jobs,
 * outcomes, spare buffers and byte counts under one mutex. One condition variable wakes both idle
 * workers and WaitIdle. A buffer goes from TakeBuffer to Submit and into a job; after hashing it
 * returns to the spares through ReleaseBuffer, so the same blocks serve piece after piece. Destroy
 * sets quit, joins every worker and frees the jobs and spares that remain.
 */
#include "BASE/verifier.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "runtime/sha1.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"

static const char VerifierTag[] = "verifier.cpp";

// A job owns its data until a worker passes the buffer to ReleaseBuffer; index, kind and serial go
// unchanged into the outcome.
struct VerifierJob {
    int index;
    uint8_t* data;
    int64_t length;
    uint8_t expected[20];
    int kind;
    uint64_t serial;
};

struct VerifierQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<VerifierJob> jobs;
    std::vector<VerifierOutcome> outcomes;
    // Counts bytes of jobs both waiting and being hashed: a worker subtracts a job's length only
    // after hashing it, so pieces in flight still count against the limit.
    int64_t queuedBytes = 0;
    // Only the data and length of these records are used.
    std::vector<VerifierJob> spares; // buffers to use again (data and length)
    int64_t spareBytes = 0;
    // Lets WaitIdle and GetPending see jobs that have left the deque but have no outcome yet.
    int hashing = 0; // jobs the workers hold
    int quit = 0;
};

struct Verifier {
    const char* ClassHandle;
    VerifierQueue* queue;
    // One limit bounds both queuedBytes in Submit and spareBytes in ReleaseBuffer.
    int64_t limit;
    VerifierWake wake;
    void* wakeContext;
    std::vector<ThreadHandle>* threads;
};
CLASS_HANDLE_FIRST(Verifier);

// ---- Worker ----------------------------------------------------------------------------

static VerifierOutcome hash(Sha1* sha, const VerifierJob& job) {
    // Matched and Digest start at 0, so a failed GetDigest yields an outcome that did not match.
    VerifierOutcome outcome = {job.index, 0, job.kind, job.serial, {0}};
    // Each worker reuses one Sha1, so it is reset before every piece.
    Sha1_Reset(sha);
    Sha1_Update(sha, job.data, job.length);
    Sha1_Final(sha);
    if (Sha1_GetDigest(sha, outcome.Digest, sizeof outcome.Digest))
        outcome.Matched = memcmp(outcome.Digest, job.expected, 20) == 0;
    return outcome;
}

static void work(void* argument) {
    Verifier* verifier = (Verifier*)argument;
    VerifierQueue* q = verifier->queue;
    Sha1* sha = nullptr;
    Sha1_Create(&sha);
    for (;;) {
        VerifierJob job;
        {
            std::unique_lock<std::mutex> hold(q->lock);
            // The predicate is checked under the lock, so a job pushed, or quit set, just before
            // the wait is not missed.
            q->changed.wait(hold, [&] { return q->quit || !q->jobs.empty(); });
            // Quit is tested before the queue, so jobs left at Destroy are not hashed; Destroy
            // frees them.
            if (q->quit) break;
            job = q->jobs.front();
            q->jobs.pop_front();
            q->hashing++;
        }
        // Hashing runs without the lock, so other workers and the engine thread can use the queue
        // meanwhile.
        VerifierOutcome outcome = hash(sha, job);
        // ReleaseBuffer takes the queue lock itself, so it must run while the lock is not held;
        // std::mutex is not recursive.
        Verifier_ReleaseBuffer(verifier, job.data, job.length);
        {
            std::lock_guard<std::mutex> hold(q->lock);
            // hashing falls and the outcome appears in one locked step, so the sum in GetPending
            // stays steady as the piece moves along.
            q->queuedBytes -= job.length;
            q->hashing--;
            q->outcomes.push_back(outcome);
        }
        // notify_all rather than notify_one, because WaitIdle waits on the same condition variable
        // as the workers.
        q->changed.notify_all();
        // The wake callback runs on this worker thread with the lock released.
        if (verifier->wake) verifier->wake(verifier->wakeContext);
    }
    Sha1_Delete(&sha);
}

// ---- Create and delete ---------------------------------------------------------------

int Verifier_Create(Verifier** verifier, int workers) {
    CHECK_POINTER(verifier);
    Verifier* created = MEMORY_NEW(Verifier);
    created->ClassHandle = VerifierTag;
    created->queue = new VerifierQueue();
    created->threads = new std::vector<ThreadHandle>();
    created->limit = VERIFIER_DEFAULT_LIMIT;
    for (int i = 0; i < workers; i++) {
        ThreadHandle thread = nullptr;
        // A thread that cannot be started is skipped, so fewer workers than asked may run.
        if (Thread_Create(&thread, work, created)) created->threads->push_back(thread);
    }
    if (workers > 0 && created->threads->empty())
        Debug_Print("No verifier thread started: pieces are hashed where they are handed in\n");
    *verifier = created;
    return 1;
}

void Verifier_Destroy(Verifier** verifier) {
    CHECK_POINTER(verifier);
    Verifier* doomed = *verifier;
    // A null *verifier is accepted and left alone.
    if (!doomed) return;
    CHECK_HANDLE(doomed, VerifierTag);
    VerifierQueue* q = doomed->queue;
    {
        // quit is set under the lock, so a worker between its predicate check and its wait cannot
        // miss it.
        std::lock_guard<std::mutex> hold(q->lock);
        q->quit = 1;
    }
    q->changed.notify_all();
    // Every worker is joined before the queue is freed, since the workers still use it.
    for (ThreadHandle& thread : *doomed->threads) {
        Thread_Wait(thread, THREAD_WAIT_FOREVER);
        Thread_Close(&thread);
    }
    delete doomed->threads;
    // Queued jobs still own their buffers, so those are freed here; outcomes hold no memory of
    // their own.
    for (VerifierJob& job : q->jobs)
        MEMORY_FREE(job.data, job.length);
    for (VerifierJob& spare : q->spares)
        MEMORY_FREE(spare.data, spare.length);
    delete q;
    *verifier = (Verifier*)MEMORY_FREE(doomed, sizeof(Verifier));
}

// ---- Configure -----------------------------------------------------------------------

int Verifier_SetWake(Verifier* verifier, VerifierWake wake, void* context) {
    CHECK_HANDLE(verifier, VerifierTag);
    verifier->wake = wake;
    verifier->wakeContext = context;
    return 1;
}

int Verifier_SetLimit(Verifier* verifier, int64_t bytes) {
    CHECK_HANDLE(verifier, VerifierTag);
    verifier->limit = bytes;
    return 1;
}

// ---- Operate -------------------------------------------------------------------------

uint8_t* Verifier_TakeBuffer(Verifier* verifier, int64_t length) {
    CHECK_HANDLE(verifier, VerifierTag);
    VerifierQueue* q = verifier->queue;
    {
        std::lock_guard<std::mutex> hold(q->lock);
        for (size_t i = 0; i < q->spares.size(); i++) {
            // Only a spare of exactly the requested length is reused: with spares of 262144 and
            // 524288 bytes, a request for 524288 takes the second and one for 100000 allocates
            // afresh.
            if (q->spares[i].length != length) continue;
            uint8_t* data = q->spares[i].data;
            q->spares.erase(q->spares.begin() + (long)i);
            q->spareBytes -= length;
            return data;
        }
    }
    // The fresh allocation happens after the lock is released.
    return (uint8_t*)MEMORY_ALLOC(length);
}

// Spares are kept up to the queue's limit (and at least one).
int Verifier_ReleaseBuffer(Verifier* verifier, uint8_t* data, int64_t length) {
    CHECK_HANDLE(verifier, VerifierTag);
    CHECK_POINTER(data);
    VerifierQueue* q = verifier->queue;
    {
        std::lock_guard<std::mutex> hold(q->lock);
        // A spare is always kept when there is none; otherwise only within the limit. With a 16
        // MiB limit and 15 MiB of spares, a 2 MiB buffer is freed, yet a 32 MiB buffer is kept
        // when no spare exists.
        if (q->spares.empty() || q->spareBytes + length <= verifier->limit) {
            VerifierJob spare = {};
            spare.data = data;
            spare.length = length;
            q->spares.push_back(spare);
            q->spareBytes += length;
            return 1;
        }
    }
    MEMORY_FREE(data, length);
    return 1;
}

int Verifier_Submit(Verifier* verifier, int index, uint8_t* data, int64_t length,
                    const uint8_t expected[20], int kind, uint64_t serial) {
    CHECK_HANDLE(verifier, VerifierTag);
    CHECK_POINTER(data);
    CHECK_POINTER(expected);
    // With no worker thread the piece is refused and the caller keeps data.
    if (verifier->threads->empty()) return 0;
    VerifierQueue* q = verifier->queue;
    {
        std::lock_guard<std::mutex> hold(q->lock);
        // A piece is refused only when bytes are already queued and it would pass the limit. With
        // a 16 MiB limit, a 20 MiB piece goes into an empty queue, while 8 MiB on top of 10 MiB
        // queued is refused.
        if (q->queuedBytes > 0 && q->queuedBytes + length > verifier->limit) return 0;
        VerifierJob job = {index, data, length, {0}, kind, serial};
        memcpy(job.expected, expected, 20);
        q->jobs.push_back(job);
        q->queuedBytes += length;
    }
    q->changed.notify_all();
    return 1;
}

int Verifier_Collect(Verifier* verifier, VerifierOutcome* out, int capacity, int* count) {
    CHECK_HANDLE(verifier, VerifierTag);
    CHECK_POINTER(count);
    if (capacity > 0) CHECK_POINTER(out);
    VerifierQueue* q = verifier->queue;
    std::lock_guard<std::mutex> hold(q->lock);
    // Outcomes are handed out oldest first, in the order the workers filed them.
    int taken = (int)q->outcomes.size() < capacity ? (int)q->outcomes.size() : capacity;
    for (int i = 0; i < taken; i++)
        out[i] = q->outcomes[(size_t)i];
    // Only the copied outcomes are removed; the rest wait for the next call.
    q->outcomes.erase(q->outcomes.begin(), q->outcomes.begin() + taken);
    *count = taken;
    return 1;
}

int Verifier_WaitIdle(Verifier* verifier) {
    CHECK_HANDLE(verifier, VerifierTag);
    VerifierQueue* q = verifier->queue;
    std::unique_lock<std::mutex> hold(q->lock);
    // This waits for outcomes to be filed, not collected; with no workers the deque stays empty
    // and it returns at once.
    q->changed.wait(hold, [&] { return q->jobs.empty() && !q->hashing; });
    return 1;
}

// ---- Query ---------------------------------------------------------------------------

int Verifier_GetPending(Verifier* verifier, int* pieces) {
    CHECK_HANDLE(verifier, VerifierTag);
    CHECK_POINTER(pieces);
    VerifierQueue* q = verifier->queue;
    std::lock_guard<std::mutex> hold(q->lock);
    *pieces = (int)q->jobs.size() + q->hashing + (int)q->outcomes.size();
    return 1;
}
