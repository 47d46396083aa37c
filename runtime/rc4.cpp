#include "runtime/rc4.h"

#include <cstring>
#include <utility>

#include "runtime/vela-core.h"

static const char Rc4Tag[] = "rc4.cpp";
CLASS_HANDLE_FIRST(Rc4);

int Rc4_Create(Rc4** cipher) {
    CHECK_POINTER(cipher);
    Rc4* created = MEMORY_NEW(Rc4);
    created->ClassHandle = Rc4Tag;
    for (int i = 0; i < 256; i++)
        created->Permutation[i] = (uint8_t)i;
    *cipher = created;
    return 1;
}

void Rc4_Delete(Rc4** cipher) {
    CHECK_POINTER(cipher);
    CHECK_HANDLE(*cipher, Rc4Tag);
    // The key and the permutation are secrets: leave nothing behind.
    memset((void*)*cipher, 0, sizeof(Rc4));
    *cipher = (Rc4*)MEMORY_FREE(*cipher, sizeof(Rc4));
}

int Rc4_SetKey(Rc4* cipher, const void* key, int length) {
    CHECK_HANDLE(cipher, Rc4Tag);
    CHECK_POINTER(key);
    if (length > RC4_MAX_KEY) FATAL("Key length too long (%d > %d)\n", length, RC4_MAX_KEY + 1);
    // An empty key has no bytes to schedule with.
    if (length < 1) FATAL("Key length too short (%d < %d)\n", length, 1);
    memcpy(cipher->Key, key, (size_t)length);
    cipher->KeyLength = length;
    uint8_t* s = cipher->Permutation;
    uint8_t j = 0;
    for (int i = 0; i < 256; i++) {
        j = (uint8_t)(j + s[i] + cipher->Key[i % length]);
        std::swap(s[i], s[j]);
    }
    return 1;
}

int Rc4_Crypt(Rc4* cipher, void* buffer, int64_t length) {
    CHECK_HANDLE(cipher, Rc4Tag);
    if (length < 0) FATAL("RC4 length %I64d is negative\n", length);
    if (length == 0) return 1;
    CHECK_POINTER(buffer);
    uint8_t* data = (uint8_t*)buffer;
    // A local copy of the state, in words: the compiler then knows the data
    // cannot overlap it, and word loads and stores avoid byte merges.
    uint32_t s[256];
    for (int k = 0; k < 256; k++)
        s[k] = cipher->Permutation[k];
    uint8_t i = cipher->I, j = cipher->J;
    for (int64_t n = 0; n < length; n++) {
        i = (uint8_t)(i + 1);
        uint32_t si = s[i];
        j = (uint8_t)(j + si);
        uint32_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        data[n] ^= (uint8_t)s[(uint8_t)(si + sj)];
    }
    for (int k = 0; k < 256; k++)
        cipher->Permutation[k] = (uint8_t)s[k];
    cipher->I = i;
    cipher->J = j;
    return 1;
}
