#include "skin/jpeg.h"

#include <algorithm>
#include <cstring>

static const char JpegTag[] = "jpeg.cpp";
CLASS_HANDLE_FIRST(JpegDecoder);

// The natural (row-major) position of each zigzag index.
static constexpr uint8_t ZigzagToNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Where each zigzag index goes in a block kept column by column.
struct ZigzagColumns {
    uint8_t Position[64];
    constexpr ZigzagColumns() : Position() {
        for (int k = 0; k < 64; k++)
            Position[k] = (uint8_t)((ZigzagToNatural[k] & 7) * 8 + (ZigzagToNatural[k] >> 3));
    }
};
static constexpr ZigzagColumns ZigzagToColumns;

enum {
    RESTART_SEARCH_LIMIT = 1536,
    START_SEARCH_LIMIT = 511,
    DC_MAX_SIZE = 11, // the largest difference of 8-bit samples
    TREE_LEAF = 0x1000,
};

// ---- Create, delete, reset ---------------------------------------------------

// Colour conversion in integer form: the float formulas, each truncated
// toward zero, worked out once for every chroma value (green for every pair),
// and a table that clamps to 0-255.
enum { CLAMP_ZERO = 512 };
struct ColourTables {
    int16_t Blue[256], Red[256];
    int16_t Green[256][256]; // by Cb, then Cr
    uint8_t Clamp[2 * CLAMP_ZERO];
    ColourTables() {
        for (int k = 0; k < 256; k++) {
            float centred = (float)(k - 128);
            Red[k] = (int16_t)(centred * 1.402f + 0.5f);
            Blue[k] = (int16_t)(centred * 1.772f + 0.5f);
        }
        for (int cb = 0; cb < 256; cb++)
            for (int cr = 0; cr < 256; cr++)
                Green[cb][cr] = (int16_t)((0.5f - (float)(cb - 128) * 0.34414f) +
                                          -(float)(cr - 128) * 0.71414f);
        for (int i = 0; i < 2 * CLAMP_ZERO; i++)
            Clamp[i] = (uint8_t)std::clamp(i - CLAMP_ZERO, 0, 255);
    }
};

static const ColourTables& colourTables() {
    static const ColourTables tables;
    return tables;
}

static void freeBuffers(JpegDecoder* decoder) {
    if (decoder->Coefficients) MEMORY_FREE(decoder->Coefficients, 64 * sizeof(float));
    decoder->Coefficients = nullptr;
    for (int c = 0; c < 3; c++) {
        if (decoder->Samples[c]) MEMORY_FREE(decoder->Samples[c], decoder->SamplesSize[c]);
        decoder->Samples[c] = nullptr;
    }
    if (decoder->Image) MEMORY_FREE(decoder->Image, decoder->ImageSize);
    decoder->Image = nullptr;
}

// Everything but the tag back to zero.
static void reset(JpegDecoder* decoder) {
    freeBuffers(decoder);
    memset((char*)decoder + sizeof(decoder->ClassHandle), 0,
           sizeof(JpegDecoder) - sizeof(decoder->ClassHandle));
}

int Jpeg_Create(JpegDecoder** decoder) {
    CHECK_POINTER(decoder);
    JpegDecoder* created = MEMORY_NEW(JpegDecoder);
    created->ClassHandle = JpegTag;
    *decoder = created;
    return 1;
}

void Jpeg_Destroy(JpegDecoder** decoder) {
    CHECK_POINTER(decoder);
    CHECK_HANDLE(*decoder, JpegTag);
    freeBuffers(*decoder);
    MEMORY_FREE(*decoder, sizeof(JpegDecoder));
    *decoder = nullptr;
}

// ---- Byte source and markers -------------------------------------------------

// Past the end the source delivers FF D9 for ever, so a cut file meets an
// end-of-image marker wherever it stops.
static int nextByte(JpegDecoder* decoder) {
    int64_t at = decoder->Position++;
    if (at < decoder->Length) return decoder->Buffer[at];
    return (at - decoder->Length) % 2 ? 0xD9 : 0xFF;
}

static int nextWord(JpegDecoder* decoder) {
    int high = nextByte(decoder);
    return high << 8 | nextByte(decoder);
}

static int64_t bytesLeft(const JpegDecoder* decoder) {
    return std::max<int64_t>(0, decoder->Length - decoder->Position);
}

// A segment of `length` bytes (its two length bytes included, already read)
// must lie inside the data.
static int segmentFits(JpegDecoder* decoder, int length, const char* name) {
    if (length - 2 <= bytesLeft(decoder)) return 1;
    Debug_Print("%s segment runs past the end of the data (%d > %I64d)\n", name, length - 2,
                bytesLeft(decoder));
    return 0;
}

// Whether code lengths with these counts fit the code space (canonical codes
// as in T.81 Annex C).
static int codesFit(const uint8_t counts[16]) {
    uint32_t code = 0;
    for (int length = 1; length <= 16; length++) {
        code += counts[length - 1];
        if (code > (1u << length)) return 0;
        code <<= 1;
    }
    return 1;
}

static int defineHuffmanTables(JpegDecoder* decoder) {
    int length = nextWord(decoder);
    if (length < 2) {
        Debug_Print("DHT marker was incorrect (%d)\n", length);
        return 0;
    }
    if (!segmentFits(decoder, length, "DHT")) return 0;
    int remaining = length - 2;
    while (remaining > 0) {
        if (remaining < 17) {
            Debug_Print("DHT marker was incorrect (%d < %d)\n", remaining, 17);
            return 0;
        }
        int classAndNumber = nextByte(decoder);
        uint8_t counts[16];
        int sum = 0;
        for (int i = 0; i < 16; i++)
            sum += counts[i] = (uint8_t)nextByte(decoder);
        if (sum > 255) {
            Debug_Print("DHT Count was too high (%d)\n", sum);
            return 0;
        }
        if (remaining < 17 + sum) {
            Debug_Print("DHT marker was incorrect (%d < %d)\n", remaining, 17 + sum);
            return 0;
        }
        int slot = (classAndNumber & 15) + 4 * ((classAndNumber >> 4) & 1);
        if (slot >= JPEG_HUFFMAN_SLOTS) {
            Debug_Print("DHT Index is too large (%d >= %d)\n", slot, (int)JPEG_HUFFMAN_SLOTS);
            return 0;
        }
        if (!codesFit(counts)) {
            Debug_Print("DHT code counts overflow the code space (table %d)\n", slot);
            return 0;
        }
        JpegHuffman* table = &decoder->Huffman[slot];
        memcpy(table->Counts, counts, sizeof(counts));
        for (int i = 0; i < sum; i++)
            table->Symbols[i] = (uint8_t)nextByte(decoder);
        table->SymbolCount = sum;
        table->Defined = 1;
        remaining -= 17 + sum;
    }
    return 1;
}

static int defineQuantTables(JpegDecoder* decoder) {
    int length = nextWord(decoder);
    if (length < 2) {
        Debug_Print("Quantization marker was incorrect (%d)\n", length);
        return 0;
    }
    if (!segmentFits(decoder, length, "DQT")) return 0;
    int remaining = length - 2;
    while (remaining > 0) {
        int precisionAndNumber = nextByte(decoder);
        int number = precisionAndNumber & 15;
        bool wide = (precisionAndNumber >> 4) != 0;
        if (number >= JPEG_QUANT_TABLES) {
            Debug_Print("Quantization table too large (%d >= %d)\n", number,
                        (int)JPEG_QUANT_TABLES);
            return 0;
        }
        int needed = wide ? 129 : 65;
        if (remaining < needed) {
            Debug_Print("Quantization length is invalid (%d < %d)\n", remaining, needed);
            return 0;
        }
        for (int k = 0; k < 64; k++)
            decoder->Quant[number][k] = (uint16_t)(wide ? nextWord(decoder) : nextByte(decoder));
        decoder->QuantDefined[number] = 1;
        remaining -= needed;
    }
    return 1;
}

static int defineRestartInterval(JpegDecoder* decoder) {
    if (nextWord(decoder) != 4 || bytesLeft(decoder) < 2) {
        Debug_Print("Restart length was invalid\n");
        return 0;
    }
    decoder->RestartInterval = nextWord(decoder);
    return 1;
}

static int skipSegment(JpegDecoder* decoder) {
    int length = nextWord(decoder);
    if (length < 2) {
        Debug_Print("Unknown marker was incorrect (%d)\n", length);
        return 0;
    }
    if (!segmentFits(decoder, length, "Marker")) return 0;
    decoder->Position += length - 2;
    return 1;
}

// Frame headers, start and end of image, start of scan: the caller decides.
static bool isReturnedMarker(int marker) {
    return (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) ||
           marker == 0xD8 || marker == 0xD9 || marker == 0xDA;
}

// Reads markers, taking in the tables on the way, up to one the caller
// handles. Every turn consumes input, and past the end an end-of-image marker
// arrives, so the loop always ends.
static int readMarker(JpegDecoder* decoder, int* marker) {
    for (;;) {
        int byte;
        do
            byte = nextByte(decoder);
        while (byte != 0xFF);
        do
            byte = nextByte(decoder);
        while (byte == 0xFF);
        if (byte == 0x00) continue;
        if (isReturnedMarker(byte)) {
            *marker = byte;
            return 1;
        }
        int done;
        if (byte == 0x01 || byte == 0xC8 || (byte >= 0xD0 && byte <= 0xD7)) {
            Debug_Print("Unexpected marker (%d)\n", byte);
            return 0;
        } else if (byte == 0xCC) {
            Debug_Print("Arithmetic is not supported\n");
            return 0;
        } else if (byte == 0xC4) {
            done = defineHuffmanTables(decoder);
        } else if (byte == 0xDB) {
            done = defineQuantTables(decoder);
        } else if (byte == 0xDD) {
            done = defineRestartInterval(decoder);
        } else {
            done = skipSegment(decoder);
        }
        if (!done) return 0;
    }
}

static int findStartOfImage(JpegDecoder* decoder) {
    int previous = nextByte(decoder), current = nextByte(decoder);
    for (int searched = 0; !(previous == 0xFF && current == 0xD8); searched++) {
        if (searched == START_SEARCH_LIMIT) {
            Debug_Print("Unable to locate StartOfImage\n");
            return 0;
        }
        previous = current;
        current = nextByte(decoder);
    }
    int following = nextByte(decoder);
    decoder->Position--; // the marker loop wants that byte
    if (following != 0xFF) {
        Debug_Print("Unable to locate StartOfImage (%d)\n", following);
        return 0;
    }
    return 1;
}

// ---- Frame and scan headers --------------------------------------------------

static int readFrame(JpegDecoder* decoder) {
    int marker;
    if (!readMarker(decoder, &marker)) return 0;
    if (marker == 0xC2) {
        Debug_Print("Progressive is not supported\n");
        return 0;
    } else if (marker == 0xC9) {
        Debug_Print("Arithmetic is not supported\n");
        return 0;
    } else if (marker != 0xC0 && marker != 0xC1) {
        Debug_Print("Unsupported marker (%d)\n", marker);
        return 0;
    }
    int length = nextWord(decoder);
    if (!segmentFits(decoder, length, "StartOfFrame")) return 0;
    int precision = nextByte(decoder);
    if (precision != 8) {
        Debug_Print("StartOfFrame precision invalid (%d)\n", precision);
        return 0;
    }
    decoder->Height = nextWord(decoder);
    if (decoder->Height < 1 || decoder->Height > JPEG_MAX_SIDE) {
        Debug_Print("StartOfFrame height invalid (%d)\n", decoder->Height);
        return 0;
    }
    decoder->Width = nextWord(decoder);
    if (decoder->Width < 1 || decoder->Width > JPEG_MAX_SIDE) {
        Debug_Print("StartOfFrame width invalid (%d)\n", decoder->Width);
        return 0;
    }
    int count = nextByte(decoder);
    if (count > JPEG_MAX_COMPONENTS) {
        Debug_Print("StartOfFrame count too large (%d)\n", count);
        return 0;
    }
    if (length != 3 * count + 8) {
        Debug_Print("StartOfFrame length invalid (%d != %d)\n", length, 3 * count + 8);
        return 0;
    }
    decoder->ComponentCount = count;
    for (int i = 0; i < count; i++) {
        JpegComponent* component = &decoder->Components[i];
        component->Id = nextByte(decoder);
        int factors = nextByte(decoder);
        component->H = factors >> 4;
        component->V = factors & 15;
        component->QuantTable = nextByte(decoder);
    }
    return 1;
}

static int chooseSampling(JpegDecoder* decoder) {
    if (decoder->ComponentCount != 3) {
        Debug_Print("Invalid colorspace (%d)\n", decoder->ComponentCount);
        return 0;
    }
    const JpegComponent* c = decoder->Components;
    if (c[1].H != 1 || c[1].V != 1 || c[2].H != 1 || c[2].V != 1) {
        Debug_Print("Invalid sample factor (%d:%d / %d:%d)\n", c[1].H, c[1].V, c[2].H, c[2].V);
        return 0;
    }
    static const struct { int H, V; } types[4] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}};
    decoder->SamplingType = 0;
    for (int t = 0; t < 4; t++)
        if (c[0].H == types[t].H && c[0].V == types[t].V) decoder->SamplingType = t + 1;
    if (!decoder->SamplingType) {
        Debug_Print("Invalid sample factor (%d:%d / %d:%d)\n", 1, 1, 1, 1);
        return 0;
    }
    decoder->McuWidth = 8 * c[0].H;
    decoder->McuHeight = 8 * c[0].V;
    decoder->BlocksPerMcu = c[0].H * c[0].V + 2;
    decoder->McusPerRow = (decoder->Width + decoder->McuWidth - 1) / decoder->McuWidth;
    return 1;
}

static int readScan(JpegDecoder* decoder) {
    int marker;
    if (!readMarker(decoder, &marker)) return 0;
    if (marker == 0xD9) {
        Debug_Print("Unexpected EndOfImage\n");
        return 0;
    } else if (marker != 0xDA) {
        Debug_Print("Unexpected marker (%d)\n", marker);
        return 0;
    }
    int length = nextWord(decoder);
    int count = nextByte(decoder);
    if (count < 1 || count > JPEG_MAX_COMPONENTS || length != 2 * count + 6) {
        Debug_Print("StartOfScan length invalid (%d / %d)\n", length - 3, count);
        return 0;
    }
    if (!segmentFits(decoder, length - 1, "StartOfScan")) return 0;
    decoder->ScanCount = count;
    for (int i = 0; i < count; i++) {
        int selector = nextByte(decoder);
        int frame = 0;
        while (frame < decoder->ComponentCount && decoder->Components[frame].Id != selector)
            frame++;
        if (frame == decoder->ComponentCount) {
            Debug_Print("StartOfScan component frame count bad (%d >= %d)\n", frame,
                        decoder->ComponentCount);
            return 0;
        }
        int tables = nextByte(decoder);
        decoder->Scan[i] = {frame, tables >> 4, 4 + (tables & 15)};
    }
    decoder->Position += 3; // spectral selection and approximation: always the whole band
    return 1;
}

// ---- Huffman decoding --------------------------------------------------------

static int addNode(JpegHuffman* table) {
    // A valid table has at most 8 prefixes per long code, far below the bound.
    return table->NodeCount < JPEG_TREE_NODES ? -(++table->NodeCount) : 0;
}

// A code longer than 8 bits: its first 8 bits pick a tree, the rest walk it.
static void addLongCode(JpegHuffman* table, uint32_t code, int length, int symbol) {
    int16_t* entry = &table->Lookup[code >> (length - 8)];
    for (int bit = length - 9; bit >= 0; bit--) {
        if (*entry == 0) *entry = (int16_t)addNode(table);
        if (*entry >= 0) return; // cannot happen once the counts fit
        entry = &table->Tree[-*entry - 1][(code >> bit) & 1];
    }
    *entry = (int16_t)(TREE_LEAF | symbol);
}

static void buildLookup(JpegHuffman* table) {
    memset(table->Lookup, 0, sizeof(table->Lookup));
    memset(table->Tree, 0, sizeof(table->Tree));
    table->NodeCount = 0;
    uint32_t code = 0;
    int next = 0;
    for (int length = 1; length <= 16; length++, code <<= 1) {
        for (int i = 0; i < table->Counts[length - 1]; i++, code++) {
            int symbol = table->Symbols[next++];
            if (length > 8) {
                addLongCode(table, code, length, symbol);
                continue;
            }
            int first = (int)(code << (8 - length));
            for (int j = 0; j < 1 << (8 - length); j++)
                table->Lookup[first + j] = (int16_t)(length << 8 | symbol);
        }
    }
}

// The AC shortcut: where the next 8 bits hold a whole code and the value bits
// after it, the run, the value and the bits taken, in one entry.
static void buildShortcut(JpegHuffman* table) {
    memset(table->Shortcut, 0, sizeof(table->Shortcut));
    for (int bits = 0; bits < 256; bits++) {
        int entry = table->Lookup[bits];
        if (entry <= 0) continue;
        int length = entry >> 8, run = (entry >> 4) & 15, size = entry & 15;
        if (size == 0) {
            table->Shortcut[bits] = (int16_t)(run << 4 | length); // end of block or 16 zeros
            continue;
        }
        if (length + size > 8) continue;
        int value = (bits >> (8 - length - size)) & ((1 << size) - 1);
        if (value < 1 << (size - 1)) value -= (1 << size) - 1;
        table->Shortcut[bits] = (int16_t)(value * 256 + (run << 4 | (length + size)));
    }
}

// Keeps at least 32 bits ready. Stuffed zero bytes are dropped; at a marker,
// or past the end, the reader stops and feeds 1 bits.
static void refill(JpegDecoder* decoder) {
    while (decoder->BitCount <= 56) {
        uint32_t byte = 0xFF;
        if (!decoder->AtMarker) {
            int64_t at = decoder->Position;
            if (at < decoder->Length && decoder->Buffer[at] != 0xFF) {
                byte = decoder->Buffer[at];
                decoder->Position++;
            } else if (at + 1 < decoder->Length && decoder->Buffer[at + 1] == 0x00) {
                decoder->Position += 2;
            } else {
                decoder->AtMarker = 1;
            }
        }
        decoder->Bits |= (uint64_t)byte << (56 - decoder->BitCount);
        decoder->BitCount += 8;
    }
}

static inline void dropBits(JpegDecoder* decoder, int count) {
    decoder->Bits <<= count;
    decoder->BitCount -= count;
}

// `count` bits (1 to 16) as a signed difference (T.81 F.2.2.1).
static inline int receiveExtend(JpegDecoder* decoder, int count) {
    int value = (int)(decoder->Bits >> (64 - count));
    dropBits(decoder, count);
    return value < (1 << (count - 1)) ? value - (1 << count) + 1 : value;
}

// The next symbol. A code that is not in the table is damage, unless the
// reader is already past the data, where only fill bits remain: then the
// symbol is 0 (no difference, end of block) and the picture finishes flat.
static int decodeSymbol(JpegDecoder* decoder, const JpegHuffman* table, int* symbol) {
    if (decoder->BitCount < 32) refill(decoder);
    int entry = table->Lookup[decoder->Bits >> 56];
    if (entry > 0) {
        dropBits(decoder, entry >> 8);
        *symbol = entry & 255;
        return 1;
    }
    if (entry < 0) {
        dropBits(decoder, 8);
        for (int bit = 0; bit < 8; bit++) {
            int child = table->Tree[-entry - 1][decoder->Bits >> 63];
            dropBits(decoder, 1);
            if (child > 0) {
                *symbol = child & 255;
                return 1;
            }
            if (child == 0) break;
            entry = child;
        }
    }
    if (decoder->AtMarker) {
        *symbol = 0;
        return 1;
    }
    Debug_Print("Huffman code not in its table\n");
    return 0;
}

// One block's coefficients, dequantised, stored column by column (the block
// must be all zero on entry). `last` gets the highest zigzag index set.
static int decodeBlock(JpegDecoder* decoder, const JpegScanComponent& scan, float* block,
                       int* last) {
    const uint16_t* quant = decoder->Quant[decoder->Components[scan.Frame].QuantTable];
    int size;
    if (!decodeSymbol(decoder, &decoder->Huffman[scan.DcSlot], &size)) return 0;
    if (size > DC_MAX_SIZE) {
        Debug_Print("DC difference size invalid (%d)\n", size);
        return 0;
    }
    int& predictor = decoder->Predictor[scan.Frame];
    if (size) predictor += receiveExtend(decoder, size);
    block[0] = (float)((int64_t)predictor * quant[0]);
    *last = 0;
    const JpegHuffman* ac = &decoder->Huffman[scan.AcSlot];
    for (int k = 1; k < 64; k++) {
        int run, value = 0;
        if (decoder->BitCount < 32) refill(decoder);
        if (int shortcut = ac->Shortcut[decoder->Bits >> 56]) {
            dropBits(decoder, shortcut & 15);
            run = (shortcut >> 4) & 15;
            value = shortcut >> 8; // arithmetic: the low byte holds no sign
            size = value ? 1 : 0;
        } else {
            int symbol;
            if (!decodeSymbol(decoder, ac, &symbol)) return 0;
            run = symbol >> 4;
            size = symbol & 15;
            if (size) value = receiveExtend(decoder, size);
        }
        if (size) {
            k += run;
            if (k > 63) {
                Debug_Print("Decoder failed 1 (%d / %d)\n", k, run);
                return 0;
            }
            block[ZigzagToColumns.Position[k]] = (float)(value * (int)quant[k]);
            *last = k;
        } else if (run == 15) {
            if (k + 15 > 63) {
                Debug_Print("Decoder failed 2 (%d)\n", k);
                return 0;
            }
            k += 15;
        } else {
            break; // end of block
        }
    }
    return 1;
}

// ---- Inverse transform -------------------------------------------------------

// Eight floats that are worked on together: the column pass transforms all
// eight columns of a block at once, which the compiler turns into vector
// instructions.
struct Lanes {
    float Value[8];
};

static inline Lanes operator+(const Lanes& a, const Lanes& b) {
    Lanes sum;
    for (int i = 0; i < 8; i++)
        sum.Value[i] = a.Value[i] + b.Value[i];
    return sum;
}

static inline Lanes operator-(const Lanes& a, const Lanes& b) {
    Lanes difference;
    for (int i = 0; i < 8; i++)
        difference.Value[i] = a.Value[i] - b.Value[i];
    return difference;
}

static inline Lanes operator*(const Lanes& a, float factor) {
    Lanes product;
    for (int i = 0; i < 8; i++)
        product.Value[i] = a.Value[i] * factor;
    return product;
}

// One 8-point inverse DCT (Loeffler, Ligtenberg and Moschytz), scaled so that
// two passes and a division by 8 give the samples.
template <typename T> static inline void inverse8(const T* in, T* out) {
    T z1 = (in[2] + in[6]) * 0.541196100f;
    T even2 = z1 + in[6] * -1.847759065f;
    T even3 = z1 + in[2] * 0.765366865f;
    T even0 = in[0] + in[4];
    T even1 = in[0] - in[4];
    T t10 = even0 + even3, t13 = even0 - even3;
    T t11 = even1 + even2, t12 = even1 - even2;

    T a = in[7] + in[1], b = in[5] + in[3], c = in[7] + in[3], d = in[5] + in[1];
    T z5 = (c + d) * 1.175875602f;
    a = a * -0.899976223f;
    b = b * -2.562915447f;
    c = c * -1.961570560f + z5;
    d = d * -0.390180644f + z5;
    T odd0 = in[7] * 0.298631336f + a + c;
    T odd1 = in[5] * 2.053119869f + b + d;
    T odd2 = in[3] * 3.072711026f + b + c;
    T odd3 = in[1] * 1.501321110f + a + d;

    out[0] = t10 + odd3;
    out[7] = t10 - odd3;
    out[1] = t11 + odd2;
    out[6] = t11 - odd2;
    out[2] = t12 + odd1;
    out[5] = t12 - odd1;
    out[3] = t13 + odd0;
    out[4] = t13 - odd0;
}

// Toward zero, into the 16-bit range, for each lane.
static inline void truncate16(Lanes* lanes) {
    for (int i = 0; i < 8; i++) {
        float value = lanes->Value[i] > -32768.0f ? lanes->Value[i] : -32768.0f;
        value = value < 32767.0f ? value : 32767.0f;
        lanes->Value[i] = (float)(int)value;
    }
}

// 128 + value / 8 toward zero, within 0 to 255; clamping before the
// truncation gives the same samples.
static inline void storeSamples(const Lanes& lanes, uint8_t* out) {
    for (int i = 0; i < 8; i++) {
        float value = lanes.Value[i] * 0.125f;
        value = value > -128.0f ? value : -128.0f;
        value = value < 127.0f ? value : 127.0f;
        out[i] = (uint8_t)((int)value + 128);
    }
}

// The block holds its coefficients column by column (frequency u major), so
// the row pass runs on all eight rows at once as lanes; a row without AC
// terms comes out as its DC value throughout, as the full formula gives. Row
// results are truncated to 16 bits, turned so the column pass too runs on
// lanes, and its outputs become samples. The block is left zeroed.
static void inverseTransform(float* block, int last, uint8_t* out, int stride) {
    Lanes input[8], rows[8], columns[8];
    if (last == 0) {
        // Only the DC term: one value for the whole block.
        std::fill(input[0].Value, input[0].Value + 8, block[0]);
        truncate16(&input[0]);
        storeSamples(input[0], out);
        for (int y = 1; y < 8; y++)
            memcpy(out + y * stride, out, 8);
        block[0] = 0;
        return;
    }
    memcpy(input, block, sizeof(input));
    inverse8(input, rows); // rows[x]: spatial column x of every row
    for (Lanes& lanes : rows)
        truncate16(&lanes);
    for (int v = 0; v < 8; v++)
        for (int x = 0; x < 8; x++)
            input[v].Value[x] = rows[x].Value[v];
    inverse8(input, columns); // columns[y]: picture row y
    for (int y = 0; y < 8; y++)
        storeSamples(columns[y], out + y * stride);
    memset(block, 0, 64 * sizeof(float));
}

// ---- Decoding ----------------------------------------------------------------

static int setUpScan(JpegDecoder* decoder) {
    for (int i = 0; i < decoder->ScanCount; i++) {
        const JpegScanComponent& scan = decoder->Scan[i];
        if (scan.DcSlot > 3 || !decoder->Huffman[scan.DcSlot].Defined) {
            Debug_Print("No huffman table available 1 (%d)\n", 0);
            return 0;
        }
        if (scan.AcSlot > 7 || !decoder->Huffman[scan.AcSlot].Defined) {
            Debug_Print("No huffman table available 2 (%d)\n", 63);
            return 0;
        }
        int quant = decoder->Components[scan.Frame].QuantTable;
        if (quant >= JPEG_QUANT_TABLES || !decoder->QuantDefined[quant]) {
            Debug_Print("No quantization table available (%d / %d)\n", i, scan.Frame);
            return 0;
        }
    }
    // Blocks go to the planes of their frame component: the scan must name
    // each of the three once.
    bool named[3] = {};
    for (int i = 0; i < decoder->ScanCount; i++)
        named[decoder->Scan[i].Frame] = true;
    if (decoder->ScanCount != 3 || !named[0] || !named[1] || !named[2]) {
        Debug_Print("Scan must hold all three components (%d)\n", decoder->ScanCount);
        return 0;
    }
    for (JpegHuffman& table : decoder->Huffman)
        if (table.Defined) {
            buildLookup(&table);
            buildShortcut(&table);
        }
    memset(decoder->Predictor, 0, sizeof(decoder->Predictor));
    decoder->RestartsLeft = decoder->RestartInterval;
    decoder->NextRestart = 0;
    decoder->Bits = 0;
    decoder->BitCount = decoder->AtMarker = 0;
    refill(decoder);
    return 1;
}

static void allocateBuffers(JpegDecoder* decoder) {
    decoder->Coefficients = (float*)MEMORY_ALLOC(64 * sizeof(float));
    for (int c = 0; c < 3; c++) {
        const JpegComponent& component = decoder->Components[c];
        decoder->SampleStride[c] = decoder->McusPerRow * component.H * 8;
        decoder->SamplesSize[c] = (int64_t)decoder->SampleStride[c] * component.V * 8;
        decoder->Samples[c] = (uint8_t*)MEMORY_ALLOC(decoder->SamplesSize[c]);
    }
}

static int readRestartMarker(JpegDecoder* decoder) {
    int byte = nextByte(decoder);
    for (int skipped = 0; byte != 0xFF; skipped++) {
        if (skipped == RESTART_SEARCH_LIMIT) {
            Debug_Print("Bad restart marker 1\n");
            return 0;
        }
        byte = nextByte(decoder);
    }
    byte = nextByte(decoder);
    for (int skipped = 0; byte == 0xFF; skipped++) {
        if (skipped == RESTART_SEARCH_LIMIT) {
            Debug_Print("Bad restart marker 2\n");
            return 0;
        }
        byte = nextByte(decoder);
    }
    if (byte != 0xD0 + decoder->NextRestart) {
        Debug_Print("Invalid restart marker (%d != %d)\n", byte, 0xD0 + decoder->NextRestart);
        return 0;
    }
    memset(decoder->Predictor, 0, sizeof(decoder->Predictor));
    decoder->RestartsLeft = decoder->RestartInterval;
    decoder->NextRestart = (decoder->NextRestart + 1) % 8;
    decoder->Bits = 0;
    decoder->BitCount = decoder->AtMarker = 0;
    return 1;
}

// One MCU: each scan component's H x V blocks, left to right, top to bottom,
// transformed into that component's samples.
static int decodeMcu(JpegDecoder* decoder, int column) {
    for (int i = 0; i < decoder->ScanCount; i++) {
        const JpegScanComponent& scan = decoder->Scan[i];
        const JpegComponent& component = decoder->Components[scan.Frame];
        const int stride = decoder->SampleStride[scan.Frame];
        uint8_t* origin = decoder->Samples[scan.Frame] + column * component.H * 8;
        for (int v = 0; v < component.V; v++)
            for (int h = 0; h < component.H; h++) {
                int last;
                if (!decodeBlock(decoder, scan, decoder->Coefficients, &last)) {
                    memset(decoder->Coefficients, 0, 64 * sizeof(float));
                    return 0;
                }
                inverseTransform(decoder->Coefficients, last, origin + v * 8 * stride + h * 8,
                                 stride);
            }
    }
    return 1;
}

static inline uint8_t clampSample(int value) {
    return (uint8_t)std::clamp(value, 0, 255);
}

// Picture row `row` from the samples' row `sampleRow`, chroma repeated over
// the luminance pixels that share it.
static void convertRow(JpegDecoder* decoder, int sampleRow, int row) {
    const ColourTables& tables = colourTables();
    const int horizontalShift = decoder->Components[0].H - 1;
    const int verticalShift = decoder->Components[0].V - 1;
    const uint8_t* luma = decoder->Samples[0] + sampleRow * decoder->SampleStride[0];
    const int64_t chromaOffset = (int64_t)(sampleRow >> verticalShift) * decoder->SampleStride[1];
    const uint8_t* blueChroma = decoder->Samples[1] + chromaOffset;
    const uint8_t* redChroma = decoder->Samples[2] + chromaOffset;
    const uint8_t* clamp = tables.Clamp + CLAMP_ZERO;
    uint8_t* out = decoder->Output + (decoder->Height - 1 - row) * decoder->OutputStride;
    for (int x = 0; x < decoder->Width; x++, out += 3) {
        int y = luma[x];
        int cb = blueChroma[x >> horizontalShift], cr = redChroma[x >> horizontalShift];
        out[0] = clamp[y + tables.Blue[cb]];
        out[1] = clamp[y + tables.Green[cb][cr]];
        out[2] = clamp[y + tables.Red[cr]];
    }
}

static int decodeMcuRow(JpegDecoder* decoder, int mcuRow) {
    for (int column = 0; column < decoder->McusPerRow; column++) {
        if (decoder->RestartInterval) {
            if (decoder->RestartsLeft == 0 && !readRestartMarker(decoder)) return 0;
            decoder->RestartsLeft--;
        }
        if (!decodeMcu(decoder, column)) return 0;
    }
    int first = mcuRow * decoder->McuHeight;
    int rows = std::min(decoder->McuHeight, decoder->Height - first);
    for (int r = 0; r < rows; r++)
        convertRow(decoder, r, first + r);
    return 1;
}

// Everything up to the entropy-coded data; the work buffers are made.
static int readHeaders(JpegDecoder* decoder, const uint8_t* buffer, int64_t length) {
    reset(decoder);
    decoder->Buffer = buffer;
    decoder->Length = std::max<int64_t>(length, 0);
    if (!findStartOfImage(decoder) || !readFrame(decoder) || !chooseSampling(decoder) ||
        !readScan(decoder) || !setUpScan(decoder))
        return 0;
    allocateBuffers(decoder);
    return 1;
}

// The rows of MCUs into `rows` (bottom-up, `stride` bytes apart), then the
// marker that must follow.
static int decodeScan(JpegDecoder* decoder, uint8_t* rows, int64_t stride) {
    decoder->Output = rows;
    decoder->OutputStride = stride;
    int mcuRows = (decoder->Height + decoder->McuHeight - 1) / decoder->McuHeight;
    for (int row = 0; row < mcuRows; row++)
        if (!decodeMcuRow(decoder, row)) return 0;
    int marker;
    return readMarker(decoder, &marker);
}

int Jpeg_Decode(JpegDecoder* decoder, const uint8_t* buffer, int64_t length) {
    CHECK_HANDLE(decoder, JpegTag);
    if (length > 0) CHECK_POINTER(buffer);
    if (!readHeaders(decoder, buffer, length)) return 0;
    decoder->ImageSize = (int64_t)decoder->Width * decoder->Height * 3;
    decoder->Image = (uint8_t*)MEMORY_ALLOC(decoder->ImageSize);
    return decodeScan(decoder, decoder->Image, (int64_t)decoder->Width * 3);
}

int Jpeg_ToBitmap(JpegDecoder* decoder, Bitmap* bitmap) {
    CHECK_HANDLE(decoder, JpegTag);
    if (!decoder->Image) {
        Debug_Print("No decoded picture to copy\n");
        return 0;
    }
    if (!Bitmap_Resize(bitmap, decoder->Width, decoder->Height)) return 0;
    uint8_t* bits;
    int stride;
    Bitmap_GetBits(bitmap, &bits);
    Bitmap_GetSize(bitmap, nullptr, nullptr, &stride);
    const int64_t rowBytes = (int64_t)decoder->Width * 3;
    for (int row = 0; row < decoder->Height; row++)
        memcpy(bits + (int64_t)row * stride, decoder->Image + row * rowBytes, (size_t)rowBytes);
    return 1;
}

int Jpeg_DecodeToBitmap(Bitmap* bitmap, const uint8_t* buffer, int64_t length) {
    if (length > 0) CHECK_POINTER(buffer);
    JpegDecoder* decoder = nullptr;
    Jpeg_Create(&decoder);
    // Straight into the bitmap's rows: no picture buffer, no copy.
    int done = readHeaders(decoder, buffer, length) &&
               Bitmap_Resize(bitmap, decoder->Width, decoder->Height) &&
               decodeScan(decoder, bitmap->Bits, bitmap->Stride);
    Jpeg_Destroy(&decoder);
    if (!done) Bitmap_Clear(bitmap);
    return done;
}

int Jpeg_GetSize(const JpegDecoder* decoder, int* width, int* height) {
    CHECK_HANDLE(decoder, JpegTag);
    if (width) *width = decoder->Image ? decoder->Width : 0;
    if (height) *height = decoder->Image ? decoder->Height : 0;
    return 1;
}
