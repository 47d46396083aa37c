// Base64 with the standard alphabet, "=" filling out the last group and no
// line breaks: the bit fields of the resume files, HTTP authentication.
//
// Both directions write into a caller buffer of a given size and always
// zero-terminate what they wrote. They return 0, with the whole groups done so
// far in the buffer, when the buffer runs out; callers size it with
// Base64_EncodedSize + 10 or Base64_DecodedSize + 10. Decoding also refuses
// any character outside the alphabet (spaces and line breaks included), a
// group cut short and "=" anywhere but at the end of the text.
#pragma once
#include <cstdint>

// Query
int Base64_EncodedSize(int count, int* size);
int Base64_DecodedSize(int textLength, int* size);

// Operate. The out length counts the terminator when encoding, not when
// decoding (it is then the number of bytes decoded).
int Base64_Encode(const void* bytes, int count, char* buffer, int size, int* length);
int Base64_Decode(const char* text, void* buffer, int size, int* length);
