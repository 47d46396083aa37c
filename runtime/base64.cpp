/*
 * Converts bytes to standard base64 text with "=" padding and back, one group at a time.
 * EncodeGroup packs up to three bytes into 24 bits and writes four characters, and DecodeGroup
 * reverses this through CharacterValue. The two size helpers give buffer sizes for callers to pass
 * in. Both converters stop once the buffer is nearly full, end whatever they wrote with a zero
 * byte and return 0; they return 1 only when all the input fits.
 */
#include "runtime/base64.h"

#include "runtime/vela-core.h"

static const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

enum { GROUP_TEXT = 4, GROUP_BYTES = 3, NOT_IN_ALPHABET = -1, PAD = -2 };

// Encoding and decoding stop this many bytes before the buffer's end.
enum { BUFFER_RESERVE = 4 };

int Base64_EncodedSize(int count, int* size) {
    CHECK_POINTER(size);
    if (count < 0) FATAL("Base64 byte count %d is negative\n", count);
    *size = (count / 3 + 1) * 4;
    return 1;
}

int Base64_DecodedSize(int textLength, int* size) {
    CHECK_POINTER(size);
    if (textLength < 0) FATAL("Base64 text length %d is negative\n", textLength);
    *size = textLength / 4 * 3;
    return 1;
}

static void EncodeGroup(const uint8_t* in, int count, char* out) {
    // Missing bytes stay zero, so the single byte 0x41 gives bits 0x410000 and the text "QQ==".
    uint32_t bits = (uint32_t)in[0] << 16;
    if (count > 1) bits |= (uint32_t)in[1] << 8;
    if (count > 2) bits |= in[2];
    out[0] = Alphabet[(bits >> 18) & 63];
    out[1] = Alphabet[(bits >> 12) & 63];
    out[2] = count > 1 ? Alphabet[(bits >> 6) & 63] : '=';
    out[3] = count > 2 ? Alphabet[bits & 63] : '=';
}

int Base64_Encode(const void* bytes, int count, char* buffer, int size, int* length) {
    CHECK_POINTER(buffer);
    CHECK_POINTER(length);
    if (count < 0) FATAL("Base64 byte count %d is negative\n", count);
    if (count > 0) CHECK_POINTER(bytes);
    *length = 0;
    // With no room even for the zero, nothing is written and length stays 0.
    if (size < 1) return 0;
    const uint8_t* in = (const uint8_t*)bytes;
    int position = 0;
    for (int done = 0; done < count; done += GROUP_BYTES) {
        // Stops before a group once 4 or fewer bytes remain, so four characters plus the zero
        // always fit; length then still counts the terminator.
        if (size - position <= BUFFER_RESERVE) {
            buffer[position] = 0;
            *length = position + 1;
            return 0;
        }
        int take = count - done < GROUP_BYTES ? count - done : GROUP_BYTES;
        EncodeGroup(in + done, take, buffer + position);
        position += GROUP_TEXT;
    }
    buffer[position] = 0;
    *length = position + 1;
    return 1;
}

static int CharacterValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return PAD;
    return NOT_IN_ALPHABET;
}

// Decodes one group of four characters into three bytes; the number of "="
// at its end goes to `padding`. 0 for a character outside the alphabet, a
// group cut short or a misplaced "=".
static int DecodeGroup(const char* text, uint8_t* out, int* padding) {
    uint32_t bits = 0;
    *padding = 0;
    for (int k = 0; k < GROUP_TEXT; k++) {
        if (text[k] == 0) return 0;
        int value = CharacterValue(text[k]);
        if (value == NOT_IN_ALPHABET) return 0;
        if (value == PAD) {
            // At least two characters are needed to make one byte, so "=" may only stand third or
            // fourth.
            if (k < 2) return 0;
            (*padding)++;
            value = 0;
        } else if (*padding > 0) {
            return 0;
        }
        bits = (bits << 6) | (uint32_t)value;
    }
    // "=" only ends the text.
    if (*padding > 0 && text[GROUP_TEXT] != 0) return 0;
    out[0] = (uint8_t)(bits >> 16);
    out[1] = (uint8_t)(bits >> 8);
    out[2] = (uint8_t)bits;
    return 1;
}

int Base64_Decode(const char* text, void* buffer, int size, int* length) {
    CHECK_POINTER(text);
    CHECK_POINTER(buffer);
    CHECK_POINTER(length);
    *length = 0;
    uint8_t* out = (uint8_t*)buffer;
    if (size < BUFFER_RESERVE + 1) {
        if (size > 0) out[0] = 0;
        return 0;
    }
    int decoded = 0;
    int result = 1;
    for (const char* group = text; *group; group += GROUP_TEXT) {
        int padding;
        // Each group writes three bytes; the zeroed padding bytes lie past `decoded` and are
        // overwritten or replaced by the final zero.
        if (!DecodeGroup(group, out + decoded, &padding)) {
            result = 0;
            break;
        }
        decoded += GROUP_BYTES - padding;
        // Checked after each group, this keeps BUFFER_RESERVE bytes free for the next three bytes
        // and the zero.
        if (decoded >= size - BUFFER_RESERVE) {
            result = 0;
            break;
        }
    }
    out[decoded] = 0;
    *length = decoded;
    return result;
}
