// SHA-1 digests: piece verification, info hashes and the key derivations of
// the stream encryption.
//
// A context collects data through any number of updates, then Sha1_Final pads
// the message and fixes the 20-byte digest, read with Sha1_GetDigest.
// Sha1_Reset starts the next digest on the same context.
//
// Whole 64-byte blocks are compressed straight from the caller's data. When
// the processor has the SHA instructions (looked up once at run time) they
// compress the blocks; otherwise an unrolled portable version does. Tests and
// benchmarks can turn the instructions off for the whole process.
#pragma once
#include <cstdint>

enum { SHA1_DIGEST_SIZE = 20, SHA1_BLOCK_SIZE = 64 };

struct Sha1 {
    const char* ClassHandle;
    uint64_t BitCount;
    uint32_t State[5];
    uint8_t Block[SHA1_BLOCK_SIZE];
    uint8_t Digest[SHA1_DIGEST_SIZE];
    int Ready; // 1 once Sha1_Final has fixed the digest
};

// Create and delete
int Sha1_Create(Sha1** context);
void Sha1_Delete(Sha1** context);

// Operate
int Sha1_Reset(Sha1* context);
int Sha1_Update(Sha1* context, const void* bytes, int64_t length);
int Sha1_Final(Sha1* context);

// Query: 0 before Sha1_Final or for a buffer below 20 bytes.
int Sha1_GetDigest(const Sha1* context, void* buffer, int size);

// Processor support, process-wide.
int Sha1_HasHardware(void);
// Allows or forbids the SHA instructions; 1 when they are used afterwards.
int Sha1_UseHardware(int allowed);
