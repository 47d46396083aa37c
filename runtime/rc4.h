// RC4 (ARCFOUR), the stream cipher of the peer protocol's encryption.
//
// A new record holds the identity permutation; Rc4_SetKey runs the standard
// key schedule over the current permutation, so a key set once on a new
// record gives the standard keystream. Rc4_Crypt XORs data in place with the
// next keystream bytes: encrypting and decrypting are the same call.
#pragma once
#include <cstdint>

enum { RC4_MAX_KEY = 255 };

struct Rc4 {
    const char* ClassHandle;
    uint8_t I, J;
    uint8_t Permutation[256];
    int KeyLength;
    uint8_t Key[RC4_MAX_KEY];
};

// Create and delete
int Rc4_Create(Rc4** cipher);
void Rc4_Delete(Rc4** cipher);

// Configure: the key holds 1 to 255 bytes.
int Rc4_SetKey(Rc4* cipher, const void* key, int length);

// Operate
int Rc4_Crypt(Rc4* cipher, void* buffer, int64_t length);
