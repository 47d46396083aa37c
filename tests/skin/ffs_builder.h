// Containers laid out byte by byte for tests, independent of the packer:
// header, directory sorted by key, entries in the order given, checksum and,
// after a program, the trailer.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/crc32.h"
#include "skin/ffscntnr.h"

namespace ffs_builder {

using Bytes = std::vector<uint8_t>;

struct Entry {
    std::string name;
    Bytes data; // as stored
};

inline void putLe32(Bytes* out, uint32_t value) {
    for (int i = 0; i < 4; i++)
        out->push_back((uint8_t)(value >> (8 * i)));
}

inline void setLe32(Bytes* out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++)
        (*out)[at + i] = (uint8_t)(value >> (8 * i));
}

inline uint32_t keyOf(const std::string& name, uint32_t flags) {
    uint32_t key = 0;
    EXPECT_TRUE(FFS_NameKey(name.c_str(), (flags & FFS_FLAG_FOLD_CASE) != 0, &key));
    return key;
}

// A container after `program` (with a trailer), or a bare one when the
// program is empty; entries stored in the order given.
inline Bytes buildContainer(const std::vector<Entry>& entries, uint32_t flags,
                            const Bytes& program = {}) {
    const uint32_t start = (uint32_t)program.size();
    uint32_t length = FFS_HEADER_SIZE + 8 * (uint32_t)entries.size() + 4;
    for (const Entry& entry : entries)
        length += 8 + (uint32_t)entry.data.size();
    std::vector<std::pair<uint32_t, uint32_t>> directory;
    uint32_t offset = start + FFS_HEADER_SIZE + 8 * (uint32_t)entries.size();
    for (const Entry& entry : entries) {
        directory.push_back({keyOf(entry.name, flags), offset});
        offset += 8 + (uint32_t)entry.data.size();
    }
    std::sort(directory.begin(), directory.end());
    Bytes out = program;
    out.insert(out.end(), {'F', 'F', 'S', '!'});
    putLe32(&out, (uint32_t)entries.size());
    putLe32(&out, ~(uint32_t)entries.size());
    putLe32(&out, length);
    putLe32(&out, ~length);
    putLe32(&out, flags);
    for (auto [key, at] : directory) {
        putLe32(&out, key);
        putLe32(&out, at);
    }
    for (const Entry& entry : entries) {
        putLe32(&out, keyOf(entry.name, flags));
        putLe32(&out, (uint32_t)entry.data.size());
        out.insert(out.end(), entry.data.begin(), entry.data.end());
    }
    putLe32(&out, Crc32_Buffer(out.data() + start, length - 4));
    if (!program.empty()) {
        putLe32(&out, start);
        out.insert(out.end(), {'F', 'F', 'S', '!'});
    }
    return out;
}

} // namespace ffs_builder
