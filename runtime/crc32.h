// CRC-32 as in IEEE 802.3 (reflected polynomial 0xEDB88320, starting value
// 0xFFFFFFFF, final complement): quick hashes of names and container
// checksums. The check value of "123456789" is 0xCBF43926.
//
// Crc32_String hashes a text; without the exact switch the letters a to z
// count as A to Z, so names that differ only in letter case hash alike.
#pragma once
#include <cstdint>

// Operate
uint32_t Crc32_Buffer(const void* bytes, int64_t length);
// Carries a checksum on over more bytes: Crc32_Continue(Crc32_Buffer(a), b)
// is the checksum of a followed by b; start from 0.
uint32_t Crc32_Continue(uint32_t previous, const void* bytes, int64_t length);
int Crc32_String(const char* text, int exact, uint32_t* value);
