// Text, numbers and time formatting.
//
// Texts are NUL-terminated 8-bit strings in caller buffers whose total size
// (terminator included) is always given; nothing here allocates. Case only
// exists for the ASCII letters, and no operation depends on the locale.
//
// String_Format is the bounded printf-style formatter behind every diagnostic
// and displayed text. Its dialect: flags in the fixed order "#-+'0", width and
// precision (digits or "*"), the conversions d i u x X o b p a f c s S and
// I64d / I64x, TAB turned into spaces, and an overrun report when the output
// does not fit. The values travel as a typed list (FormatArg), so a value of
// the "wrong" type for its conversion is converted, never undefined: a
// pointer under "%.8X" prints its address, an int under "%p" prints as a
// pointer, a missing value reads as 0 (or NULL for a text).
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

struct FormatArg {
    enum Kind : uint8_t { None, Int32, UInt32, Int64, UInt64, Double, Char, Text, Pointer };
    Kind kind;
    union {
        int64_t i;
        uint64_t u;
        double d;
        const char* s;
        const void* p;
    };
};

template <typename T> inline FormatArg FormatArg_Make(const T& value) {
    FormatArg arg;
    arg.u = 0;
    if constexpr (std::is_same_v<T, char>) {
        arg.kind = FormatArg::Char;
        arg.i = (unsigned char)value;
    } else if constexpr (std::is_same_v<T, bool>) {
        arg.kind = FormatArg::Int32;
        arg.i = value ? 1 : 0;
    } else if constexpr (std::is_enum_v<T>) {
        return FormatArg_Make((std::underlying_type_t<T>)value);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        arg.kind = sizeof(T) <= 4 ? FormatArg::Int32 : FormatArg::Int64;
        arg.i = (int64_t)value;
    } else if constexpr (std::is_integral_v<T>) {
        arg.kind = sizeof(T) <= 4 ? FormatArg::UInt32 : FormatArg::UInt64;
        arg.u = (uint64_t)value;
    } else if constexpr (std::is_floating_point_v<T>) {
        arg.kind = FormatArg::Double;
        arg.d = (double)value;
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        arg.kind = FormatArg::Pointer;
        arg.p = nullptr;
    } else if constexpr (std::is_array_v<T> &&
                         std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
        arg.kind = FormatArg::Text;
        arg.s = value;
    } else if constexpr (std::is_pointer_v<T> &&
                         std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
        arg.kind = FormatArg::Text;
        arg.s = value;
    } else if constexpr (std::is_pointer_v<T>) {
        arg.kind = FormatArg::Pointer;
        arg.p = (const void*)value;
    } else {
        static_assert(sizeof(T) == 0, "String_Format: unsupported value type");
    }
    return arg;
}

// Formatting
int String_FormatList(char* buffer, int size, const char* format, const FormatArg* args, int count);
template <typename... Values>
inline int String_Format(char* buffer, int size, const char* format, const Values&... values) {
    const FormatArg args[sizeof...(Values) + 1] = {FormatArg_Make(values)..., FormatArg{}};
    return String_FormatList(buffer, size, format, args, (int)sizeof...(Values));
}
int String_FormatNumber(double value, char* buffer, int size, int group, int decimals, int trim);
int String_FormatDuration(double seconds, int style, char* buffer, int size);

// Duration styles
enum {
    DURATION_WEEKS = 0x1,
    DURATION_DAYS = 0x2,
    DURATION_HOURS = 0x4,
    DURATION_MINUTES = 0x8,
    DURATION_SECONDS = 0x10,
    DURATION_MILLISECONDS = 0x20,
    DURATION_SHORT_MARKS = 0x100,
    DURATION_LONG_NAMES = 0x200,
    DURATION_ZERO_UNITS = 0x400,
    DURATION_FOLD = 0x800,
    DURATION_ZERO_FILL = 0x1000,
    DURATION_ELAPSED = 1343,  // weeks to milliseconds, short marks, zero units
    DURATION_ESTIMATE = 1295, // weeks to minutes, short marks, zero units
};

// Reading and conversion
int64_t String_ToInt(const char* text);
double String_ToFloat(const char* text);
int String_ToBool(const char* text, int* value, int defaultValue);
int String_HexToBytes(const char* text, int length, uint8_t* out, int capacity, int* count);
int String_BytesToHex(const uint8_t* bytes, int length, char* out, int size);
// The value of one hexadecimal digit, -1 for any other character.
int String_HexDigit(char c);
// 1 for the control characters (below 0x20, and 0x7F).
int String_IsControl(unsigned char c);

// Copying, comparing and searching
int String_Length(const char* text);
int String_Copy(char* destination, const char* source, int size);
// Copies `length` bytes and a NUL when all of them fit, else leaves an empty
// text and returns 0.
int String_CopyWhole(char* destination, int size, const char* source, size_t length);
int String_Append(char* destination, const char* source);
int String_AppendBounded(char* destination, const char* source, int size);
int String_Equal(const char* a, const char* b);
int String_EqualNoCase(const char* a, const char* b);
int String_EqualCount(const char* a, const char* b, int count);
int String_EqualCountNoCase(const char* a, const char* b, int count);
int String_StartsWith(const char* text, const char* prefix);
int String_StartsWithNoCase(const char* text, const char* prefix);
int String_EndsWithNoCase(const char* text, const char* suffix);
int String_HasChar(const char* text, char character);
int String_FindChar(const char* text, char character, const char** position);
int String_FindLastChar(const char* text, char character, const char** position);
int String_Find(const char* text, const char* pattern, const char** position);
int String_FindNoCase(const char* text, const char* pattern, const char** position);
int String_FindLast(const char* text, const char* pattern, const char** position);
int String_FindLastNoCase(const char* text, const char* pattern, const char** position);
int String_FindWord(const char* text, char separator, const char* word);
int String_Upper(char* text);
int String_Lower(char* text);
int String_Reverse(char* text);
