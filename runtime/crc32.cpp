/*
 * Computes CRC-32 checksums one byte at a time through a 256-entry table built at compile time,
 * for buffers, for buffers continued from an earlier checksum, and for texts, optionally with a to
 * z folded to upper case.
 */
#include "runtime/crc32.h"

#include <array>

#include "runtime/vela-core.h"

static constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

static constexpr std::array<uint32_t, 256> Table = MakeTable();

static inline uint32_t Step(uint32_t crc, uint8_t byte) {
    return Table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

uint32_t Crc32_Buffer(const void* bytes, int64_t length) {
    return Crc32_Continue(0, bytes, length);
}

uint32_t Crc32_Continue(uint32_t previous, const void* bytes, int64_t length) {
    if (length < 0) FATAL("CRC-32 length %I64d is negative\n", length);
    if (length == 0) return previous;
    CHECK_POINTER(bytes);
    const uint8_t* data = (const uint8_t*)bytes;
    // Undoing the final complement resumes the running register, and a previous value of 0 gives
    // the starting value 0xFFFFFFFF.
    uint32_t crc = ~previous;
    for (int64_t i = 0; i < length; i++)
        crc = Step(crc, data[i]);
    return ~crc;
}

int Crc32_String(const char* text, int exact, uint32_t* value) {
    CHECK_POINTER(text);
    CHECK_POINTER(value);
    uint32_t crc = 0xFFFFFFFFu;
    for (const char* p = text; *p; p++) {
        uint8_t byte = (uint8_t)*p;
        if (!exact && byte >= 'a' && byte <= 'z') byte = (uint8_t)(byte - 'a' + 'A');
        crc = Step(crc, byte);
    }
    *value = ~crc;
    return 1;
}
