// "Comp2": the container's compression method, an LZSS coder over a ring of
// 4096 bytes whose literals and match lengths go through an adaptive Huffman
// tree (see skin/ffs-huff.h), and whose match positions use a fixed code: 6
// upper bits in 3 to 8 bits, then 6 plain lower bits.
//
// Encoded data: the tag "FFC@", the bitwise complement of the decoded size
// (32-bit little-endian), then the bit stream, most significant bit first.
// The ring starts as spaces with the write position 60 bytes before its end,
// so a match may copy spaces before any byte was written.
//
// The decoder is bounded by the bytes it was given and the size they
// declare: a stream that runs out before the output is complete, a declared
// size above COMP2_MAX_SIZE, or a tree walk that leaves the tree fails the
// decode with one logged line. The encoder writes streams that this decoder
// reads back, finding matches through hash chains.
//
// The codec routines match the container's FFS_RegisterCodec.
#pragma once
#include <cstdint>
#include <vector>

enum { COMP2_HEADER_SIZE = 8 };
const int64_t COMP2_MAX_SIZE = 256ll << 20; // decoded bytes

// ---- Codec routines ------------------------------------------------------------------
// Create and delete the decoder state.
int Comp2_Create(void** state);
void Comp2_Destroy(void** state);
// 1 when `length` bytes of data start with the tag.
int Comp2_Identify(const uint8_t* data, int64_t length);
// The decoded size that the header declares; 0 (logged) above the cap or at 0.
int Comp2_GetSize(const uint8_t* data, int64_t length, int64_t* size);
// Decodes all `length` bytes of encoded data into exactly `size` bytes.
int Comp2_Decode(void* state, const uint8_t* data, int64_t length, uint8_t* output, int64_t size);

// ---- Operate -------------------------------------------------------------------------
// The whole decoder on one buffer: *output receives a block of the declared
// size (free it with MEMORY_FREE(*output, *size)); 0, logged, for anything
// that is not a complete "Comp2" stream.
int Comp2_DecodeBuffer(const uint8_t* data, int64_t length, uint8_t** output, int64_t* size);
// Encodes 1 to COMP2_MAX_SIZE bytes, header included.
int Comp2_Encode(const uint8_t* data, int64_t length, std::vector<uint8_t>* encoded);

// ---- Query ---------------------------------------------------------------------------
// The fixed code of the upper six bits of a match position: the code's bits
// in the low `*bits` bits of `*code`.
void Comp2_PositionCode(int upper, uint32_t* code, int* bits);
