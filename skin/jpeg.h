// Baseline JPEG decoding for skin images: sequential DCT with Huffman coding,
// 8-bit samples, three components (JFIF YCbCr) in one interleaved scan, the
// luminance sampled 1x1, 2x1, 1x2 or 2x2 against the chroma.
//
// The decoder reads the markers up to the scan, then decodes one row of MCUs
// at a time: Huffman symbols through an 8-bit lookup (longer codes walk a
// small tree, at most eight more bits; for AC codes whose value bits also fit
// in those 8 bits one look-up gives both), a floating-point inverse DCT per
// block, and table-driven colour conversion straight into the finished
// picture, which is kept bottom-up, blue, green, red, without row padding
// (or straight into a bitmap's rows). Only that picture grows with the
// image; the other buffers hold one MCU row.
//
// Input is untrusted: every segment is checked against the bytes left, a
// damaged Huffman table or a code that is not in it ends the decode, and
// sides are capped at JPEG_MAX_SIDE. Past the end of the data the reader sees
// an end-of-image marker, so a truncated entropy segment still gives a whole
// picture (the missing part flat). Failures log one line and return 0.
#pragma once
#include <cstdint>

#include "runtime/vela-core.h"
#include "skin/bitmap.h"

enum {
    JPEG_MAX_SIDE = 4096,
    JPEG_HUFFMAN_SLOTS = 8, // 0-3 DC tables, 4-7 AC tables
    JPEG_QUANT_TABLES = 4,
    JPEG_MAX_COMPONENTS = 4,
    JPEG_TREE_NODES = 2048, // prefixes of the codes longer than 8 bits
};

struct JpegHuffman {
    int Defined;
    uint8_t Counts[16]; // codes of each length, 1 to 16 bits
    uint8_t Symbols[256];
    int SymbolCount;
    // By the next 8 bits: length << 8 | symbol, -(node + 1) where a longer
    // code goes on in the tree, 0 where no code starts.
    int16_t Lookup[256];
    // One bit at a time: 0x1000 | symbol for a leaf, -(node + 1), 0 for none.
    int16_t Tree[JPEG_TREE_NODES][2];
    // AC tables, by the next 8 bits when they hold a code and its value bits:
    // value * 256 + run * 16 + bits taken; 0 where the full decoding is needed.
    int16_t Shortcut[256];
    int NodeCount;
};

struct JpegComponent {
    int Id, H, V, QuantTable;
};

struct JpegScanComponent {
    int Frame;          // index into the frame's components
    int DcSlot, AcSlot; // Huffman slots
};

struct JpegDecoder {
    const char* ClassHandle;
    // Byte source
    const uint8_t* Buffer;
    int64_t Length, Position;
    // Bit reader: the next bits left-aligned, and whether it met a marker
    uint64_t Bits;
    int BitCount, AtMarker;
    // Tables
    JpegHuffman Huffman[JPEG_HUFFMAN_SLOTS];
    uint16_t Quant[JPEG_QUANT_TABLES][64]; // zigzag order
    int QuantDefined[JPEG_QUANT_TABLES];
    // Frame and scan
    int Width, Height;
    JpegComponent Components[JPEG_MAX_COMPONENTS];
    int ComponentCount;
    JpegScanComponent Scan[JPEG_MAX_COMPONENTS];
    int ScanCount;
    int Predictor[JPEG_MAX_COMPONENTS];
    int RestartInterval, RestartsLeft, NextRestart;
    int SamplingType, McuWidth, McuHeight, BlocksPerMcu, McusPerRow;
    // Work buffers for one MCU row: a block of coefficients, and the samples
    // of each component (luminance, blue and red chroma)
    float* Coefficients;
    uint8_t* Samples[3];
    int SampleStride[3];
    int64_t SamplesSize[3];
    // The finished picture, and where the rows go (the picture, or a bitmap)
    uint8_t* Image;
    int64_t ImageSize;
    uint8_t* Output;
    int64_t OutputStride;
};

// Create and delete
int Jpeg_Create(JpegDecoder** decoder);
void Jpeg_Destroy(JpegDecoder** decoder);

// Operate
// Decodes the whole picture held in memory; 0 with one logged reason.
int Jpeg_Decode(JpegDecoder* decoder, const uint8_t* buffer, int64_t length);
// Resizes the bitmap to the decoded picture and copies its rows in.
int Jpeg_ToBitmap(JpegDecoder* decoder, Bitmap* bitmap);
// Both in one call, with a decoder of its own: a buffer in, a bitmap out
// (the rows go straight into the bitmap). 0 leaves the bitmap empty.
int Jpeg_DecodeToBitmap(Bitmap* bitmap, const uint8_t* buffer, int64_t length);

// Query
int Jpeg_GetSize(const JpegDecoder* decoder, int* width, int* height);
