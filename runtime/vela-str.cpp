// Text, numbers and time formatting: the bounded formatter, number and
// duration display, the number readers and the ASCII-only text helpers.
//
// The formatter writes one character at a time through a bounded output, so
// no conversion (padding, prefixes, TAB spaces, "NULL") can pass the buffer's
// end. Numbers are built in a fixed work area sized for the longest value any
// argument can hold (64 binary digits); leading zeros, grouping commas and
// padding are produced while writing, so no width or precision can overflow it.
#include "runtime/vela-str.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "runtime/vela-core.h"

enum {
    INTEGER_DIGITS_MAX = 64, // a 64-bit value in base 2
    FRACTION_DIGITS_MAX = 9,
    FIXED_DEFAULT_PRECISION = 6,
    POINTER_DIGITS = 8,
    FIELD_SIZE_MAX = INT_MAX, // widths and precisions are clamped here
    OVERRUN_FORMAT_MAX = 1024,
    NUMBER_WORK_SIZE = 40,
    NUMBER_TEXT_MAX = 69, // longest number text the readers accept
    ECHO_MAX = 64,        // how much of a rejected number text a report repeats
    BOOL_WORD_MAX = 7,
};

// ---- Characters ----------------------------------------------------------------

static bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int String_HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int String_IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

int String_CopyWhole(char* destination, int size, const char* source, size_t length) {
    CHECK_POINTER(destination);
    if (size > 0) destination[0] = '\0';
    if (size <= 0 || length >= (size_t)size) return 0;
    memcpy(destination, source, length);
    destination[length] = '\0';
    return 1;
}

static char upperOf(char c) {
    return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
}

static char lowerOf(char c) {
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

// Length of a text, reading at most `limit` characters of it.
static int64_t boundedLength(const char* text, int64_t limit) {
    int64_t length = 0;
    while (length < limit && text[length])
        length++;
    return length;
}

// ---- Bounded output --------------------------------------------------------------

// The caller's buffer with room for `limit` characters. Reaching the limit marks
// the output full (the overrun), and nothing more is written after that.
struct Output {
    char* buffer;
    int limit;
    int count;
    bool full;
};

static void put(Output* out, char c) {
    if (out->full) return;
    if (out->count >= out->limit) {
        out->full = true;
        return;
    }
    out->buffer[out->count++] = c;
    if (out->count >= out->limit) out->full = true;
}

static void putRepeated(Output* out, char c, int64_t times) {
    for (; times > 0 && !out->full; times--)
        put(out, c);
}

static void putString(Output* out, const char* text) {
    for (; *text && !out->full; text++)
        put(out, *text);
}

// ---- Values ------------------------------------------------------------------------

struct ArgReader {
    const FormatArg* args;
    int count;
    int next;
};

// The next value; a missing one reads as 0 (a NULL text).
static FormatArg nextArg(ArgReader* reader) {
    FormatArg arg;
    arg.kind = FormatArg::None;
    arg.u = 0;
    if (reader->args && reader->next < reader->count) arg = reader->args[reader->next];
    reader->next++;
    return arg;
}

static uint64_t addressOf(const FormatArg& arg) {
    return arg.kind == FormatArg::Text ? (uint64_t)(uintptr_t)arg.s : (uint64_t)(uintptr_t)arg.p;
}

static int64_t truncateToInt64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775808.0) return INT64_MAX;
    if (value <= -9223372036854775808.0) return INT64_MIN;
    return (int64_t)value;
}

// A value under an integer conversion, as a sign and a magnitude.
struct IntegerValue {
    uint64_t magnitude;
    bool negative;
};

static IntegerValue fromSigned(int64_t value) {
    if (value < 0) return {0 - (uint64_t)value, true};
    return {(uint64_t)value, false};
}

// The value an integer conversion shows. A 32-bit value under a 32-bit
// conversion keeps the dialect's reinterpretation (%d of 0xFFFFFFFF is -1);
// "I64" extends it by its own signedness. 64-bit values, addresses and
// truncated doubles keep their full value.
static IntegerValue integerOf(const FormatArg& arg, bool signedConversion, bool wide) {
    switch (arg.kind) {
    case FormatArg::Int32:
    case FormatArg::Char:
    case FormatArg::UInt32: {
        int64_t value = arg.kind == FormatArg::UInt32 ? (int64_t)arg.u : arg.i;
        if (!wide) {
            uint32_t bits = (uint32_t)value;
            return signedConversion ? fromSigned((int32_t)bits) : IntegerValue{bits, false};
        }
        return signedConversion ? fromSigned(value) : IntegerValue{(uint64_t)value, false};
    }
    case FormatArg::Int64:
        return signedConversion ? fromSigned(arg.i) : IntegerValue{(uint64_t)arg.i, false};
    case FormatArg::Double: {
        int64_t value = truncateToInt64(arg.d);
        return signedConversion ? fromSigned(value) : IntegerValue{(uint64_t)value, false};
    }
    case FormatArg::UInt64:
        return {arg.u, false};
    case FormatArg::Text:
    case FormatArg::Pointer:
        return {addressOf(arg), false};
    default:
        return {0, false};
    }
}

static double doubleOf(const FormatArg& arg) {
    switch (arg.kind) {
    case FormatArg::Int32:
    case FormatArg::Char:
    case FormatArg::Int64:
        return (double)arg.i;
    case FormatArg::UInt32:
    case FormatArg::UInt64:
        return (double)arg.u;
    case FormatArg::Double:
        return arg.d;
    case FormatArg::Text:
    case FormatArg::Pointer:
        return (double)addressOf(arg);
    default:
        return 0;
    }
}

// A value taken by "*": its natural signed value, clamped to the field range.
static int64_t fieldSizeOf(const FormatArg& arg) {
    IntegerValue value = integerOf(arg, true, true);
    if (value.magnitude > (uint64_t)FIELD_SIZE_MAX) value.magnitude = FIELD_SIZE_MAX;
    return value.negative ? -(int64_t)value.magnitude : (int64_t)value.magnitude;
}

// ---- Conversion parsing ----------------------------------------------------------

struct Conversion {
    bool left;      // "-": spaces after the value
    bool zeroPad;   // "0": zeros after the sign
    bool plus;      // "+": non-negative signed values get "+"
    bool group;     // "'": commas between groups of three digits
    bool alternate; // "#": "0" or "0x" prefix
    bool upper;     // capital conversion letter
    bool wide;      // "I64"
    int64_t width;
    int64_t precision; // -1 when none
    char letter;
};

static const char* parseNumber(const char* f, int64_t* value) {
    *value = 0;
    for (; isDigit(*f); f++) {
        *value = *value * 10 + (*f - '0');
        if (*value > FIELD_SIZE_MAX) *value = FIELD_SIZE_MAX;
    }
    return f;
}

static const char* parseWidth(const char* f, Conversion* c, ArgReader* reader) {
    if (*f != '*') return parseNumber(f, &c->width);
    c->width = fieldSizeOf(nextArg(reader));
    if (c->width < 0) { // a negative width from a value left-justifies, as in C
        c->left = true;
        c->width = -c->width;
    }
    return f + 1;
}

static const char* parsePrecision(const char* f, Conversion* c, ArgReader* reader) {
    if (*f != '.') return f;
    f++;
    if (*f != '*') return parseNumber(f, &c->precision);
    int64_t precision = fieldSizeOf(nextArg(reader));
    c->precision = precision < 0 ? -1 : precision;
    return f + 1;
}

static bool takeFlag(const char** f, char flag) {
    if (**f != flag) return false;
    (*f)++;
    return true;
}

// Reads one conversion after its "%". Returns the position after the
// conversion letter, or null when the format ends inside the conversion.
static const char* parseConversion(const char* f, Conversion* c, ArgReader* reader) {
    *c = Conversion{};
    c->precision = -1;
    // Flags only in this fixed order; one out of order becomes the letter.
    c->alternate = takeFlag(&f, '#');
    c->left = takeFlag(&f, '-');
    c->plus = takeFlag(&f, '+');
    c->group = takeFlag(&f, '\'');
    c->zeroPad = takeFlag(&f, '0');
    f = parseWidth(f, c, reader);
    f = parsePrecision(f, c, reader);
    // Values carry their own size, so C's length words change nothing.
    while (*f == 'h' || *f == 'l' || *f == 'z')
        f++;
    if (f[0] == 'I' && f[1] == '6' && f[2] == '4') {
        c->wide = true;
        c->upper = true; // "I" is a capital letter
        f += 3;
    }
    if (!*f) return nullptr;
    c->letter = *f;
    if (*f >= 'A' && *f <= 'Z') c->upper = true;
    return f + 1;
}

// ---- Fields ----------------------------------------------------------------------

// A number ready to write: sign, digits with the precision's leading zeros
// (kept as a count), grouping and an optional fraction.
struct NumberText {
    char sign; // '-', '+' or 0
    const char* prefix;
    char digits[INTEGER_DIGITS_MAX];
    int digitCount;
    int64_t zeros;
    bool group;
    bool point;
    char fraction[FRACTION_DIGITS_MAX];
    int fractionCount;
};

static void setDigits(NumberText* n, uint64_t value, unsigned base, bool upper) {
    const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char reversed[INTEGER_DIGITS_MAX];
    int count = 0;
    do {
        reversed[count++] = symbols[value % base];
        value /= base;
    } while (value);
    for (int i = 0; i < count; i++)
        n->digits[i] = reversed[count - 1 - i];
    n->digitCount = count;
}

static int64_t bodyLength(const NumberText* n) {
    int64_t integerDigits = n->digitCount + n->zeros;
    int64_t length = integerDigits + (n->group ? (integerDigits - 1) / 3 : 0);
    if (n->point) length += 1 + n->fractionCount;
    return length;
}

static void putBody(Output* out, const NumberText* n) {
    int64_t total = n->digitCount + n->zeros;
    for (int64_t i = 0; i < total && !out->full; i++) {
        if (n->group && i > 0 && (total - i) % 3 == 0) put(out, ',');
        put(out, i < n->zeros ? '0' : n->digits[i - n->zeros]);
    }
    if (!n->point) return;
    put(out, '.');
    for (int i = 0; i < n->fractionCount; i++)
        put(out, n->fraction[i]);
}

// The prefix goes before the padded field and does not count towards the width.
static void putNumber(Output* out, const Conversion* c, const NumberText* n) {
    putString(out, n->prefix);
    int64_t length = (n->sign ? 1 : 0) + bodyLength(n);
    int64_t fill = c->width > length ? c->width - length : 0;
    if (!c->left && !c->zeroPad) putRepeated(out, ' ', fill);
    if (n->sign) put(out, n->sign);
    if (!c->left && c->zeroPad) putRepeated(out, '0', fill);
    putBody(out, n);
    if (c->left) putRepeated(out, ' ', fill);
}

static void putText(Output* out, const Conversion* c, const char* text, int64_t length) {
    int64_t fill = c->width > length ? c->width - length : 0;
    if (!c->left) putRepeated(out, ' ', fill);
    for (int64_t i = 0; i < length && !out->full; i++)
        put(out, c->upper ? upperOf(text[i]) : text[i]);
    if (c->left) putRepeated(out, ' ', fill);
}

// ---- Conversions -----------------------------------------------------------------

static unsigned baseOf(char letter) {
    switch (letter) {
    case 'x':
    case 'X':
    case 'p':
        return 16;
    case 'o':
    case 'O':
        return 8;
    case 'b':
        return 2;
    default:
        return 10;
    }
}

static void convertInteger(Output* out, Conversion c, const FormatArg& arg) {
    if (c.letter == 'p') { // always "0x" and at least eight upper-case digits
        c.alternate = true;
        c.upper = true;
        c.precision = POINTER_DIGITS;
    }
    bool signedConversion = c.letter == 'd' || c.letter == 'i';
    unsigned base = baseOf(c.letter);
    IntegerValue value = integerOf(arg, signedConversion, c.wide);

    NumberText n = {};
    setDigits(&n, value.magnitude, base, c.upper);
    n.zeros = c.precision > n.digitCount ? c.precision - n.digitCount : 0;
    n.group = c.group;
    if (value.negative)
        n.sign = '-';
    else if (signedConversion && c.plus)
        n.sign = '+';
    n.prefix = "";
    if (c.alternate && base == 8) n.prefix = "0";
    if (c.alternate && base == 16) n.prefix = "0x";
    putNumber(out, &c, &n);
}

static void setFraction(NumberText* n, uint64_t digits, int count) {
    n->point = true;
    n->fractionCount = count;
    for (int i = count - 1; i >= 0; i--) {
        n->fraction[i] = (char)('0' + digits % 10);
        digits /= 10;
    }
}

// 16.16 fixed point: the upper bits, then six truncated decimals of the lower 16.
static void convertFixedPoint(Output* out, const Conversion& c, const FormatArg& arg) {
    uint64_t value = integerOf(arg, false, c.wide).magnitude;
    NumberText n = {};
    n.prefix = "";
    n.group = c.group;
    setDigits(&n, value >> 16, 10, false);
    setFraction(&n, ((value & 0xFFFF) * 1000000) >> 16, 6);
    putNumber(out, &c, &n);
}

static const uint64_t PowersOfTen[FRACTION_DIGITS_MAX + 1] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// Fixed point with half-up rounding; the integer part is carried as a 64-bit
// integer, so magnitudes beyond its range are clamped to its largest value.
static void convertFloat(Output* out, const Conversion& c, const FormatArg& arg) {
    double value = doubleOf(arg);
    bool negative = value < 0;
    if (std::isnan(value) || std::isinf(value)) {
        const char* text = std::isnan(value) ? "nan" : negative ? "-inf" : c.plus ? "+inf" : "inf";
        Conversion plain = c;
        plain.upper = false;
        putText(out, &plain, text, (int64_t)strlen(text));
        return;
    }
    double magnitude = std::fabs(value);
    int precision = c.precision < 0                     ? (int)FIXED_DEFAULT_PRECISION
                    : c.precision > FRACTION_DIGITS_MAX ? (int)FRACTION_DIGITS_MAX
                                                        : (int)c.precision;
    const double integerLimit = 18446744073709551616.0; // 2^64
    uint64_t integer;
    uint64_t fraction = 0;
    if (precision == 0) {
        double rounded = std::floor(magnitude + 0.5);
        integer = rounded >= integerLimit ? UINT64_MAX : (uint64_t)rounded;
    } else if (magnitude >= integerLimit) {
        integer = UINT64_MAX;
    } else {
        integer = (uint64_t)std::floor(magnitude);
        double scale = (double)PowersOfTen[precision];
        fraction = (uint64_t)std::floor((magnitude - (double)integer) * scale + 0.5);
        if (fraction >= PowersOfTen[precision]) {
            fraction -= PowersOfTen[precision];
            integer += 1;
        }
    }

    NumberText n = {};
    n.prefix = "";
    n.group = c.group;
    n.sign = negative ? '-' : c.plus ? '+' : 0;
    setDigits(&n, integer, 10, false);
    if (precision > 0) setFraction(&n, fraction, precision);
    putNumber(out, &c, &n);
}

static void convertCharacter(Output* out, const Conversion& c, const FormatArg& arg) {
    char character = (char)(integerOf(arg, false, true).magnitude & 0xFF);
    putText(out, &c, &character, character ? 1 : 0);
}

// A value that is not a text is shown as %d would show it (a pointer as %p, a
// character as itself), keeping only the width and the side of the field.
static void convertNonText(Output* out, const Conversion& c, const FormatArg& arg) {
    if (arg.kind == FormatArg::Char) return convertCharacter(out, c, arg);
    Conversion number = {};
    number.left = c.left;
    number.width = c.width;
    number.precision = -1;
    number.letter = arg.kind == FormatArg::Pointer ? 'p' : 'd';
    convertInteger(out, number, arg);
}

// A null text, a null pointer and a missing value all print "NULL".
static void convertText(Output* out, const Conversion& c, const FormatArg& arg) {
    bool nullValue = arg.kind == FormatArg::None || (arg.kind == FormatArg::Pointer && !arg.p);
    if (arg.kind != FormatArg::Text && !nullValue) return convertNonText(out, c, arg);
    const char* text = arg.kind == FormatArg::Text && arg.s ? arg.s : "NULL";
    int64_t length = boundedLength(text, c.precision < 0 ? INT64_MAX : c.precision);
    putText(out, &c, text, length);
}

static void convert(Output* out, const Conversion& c, ArgReader* reader) {
    switch (c.letter) {
    case 'd':
    case 'i':
    case 'u':
    case 'U':
    case 'x':
    case 'X':
    case 'o':
    case 'O':
    case 'b':
    case 'p':
        return convertInteger(out, c, nextArg(reader));
    case 'a':
        return convertFixedPoint(out, c, nextArg(reader));
    case 'f':
        return convertFloat(out, c, nextArg(reader));
    case 'c':
        return convertCharacter(out, c, nextArg(reader));
    case 's':
    case 'S':
        return convertText(out, c, nextArg(reader));
    default: // an unknown letter (also "%") is written as itself and takes no value
        return put(out, c.letter);
    }
}

// Composed by hand: going through the formatter here could overrun again.
static void reportOverrun(const char* format) {
    static const char Header[] = "\n\nERROR: The next string overran the print buffer!\nLINE: ";
    char report[sizeof Header + OVERRUN_FORMAT_MAX];
    size_t headerLength = sizeof Header - 1;
    size_t formatLength = (size_t)boundedLength(format, OVERRUN_FORMAT_MAX);
    memcpy(report, Header, headerLength);
    memcpy(report + headerLength, format, formatLength);
    report[headerLength + formatLength] = 0;
    Debug_Write(report);
}

// ---- Formatting --------------------------------------------------------------------

int String_FormatList(char* buffer, int size, const char* format, const FormatArg* args,
                      int count) {
    CHECK_POINTER(buffer);
    CHECK_POINTER(format);
    Output out = {buffer, size > 2 ? size - 2 : 0, 0, false};
    ArgReader reader = {args, count, 0};
    const char* f = format;
    while (*f && !out.full) {
        char ch = *f++;
        if (ch == '\t') { // spaces up to the next multiple of four, four when on one
            putRepeated(&out, ' ', 4 - out.count % 4);
        } else if (ch != '%') {
            put(&out, ch);
        } else {
            Conversion c;
            f = parseConversion(f, &c, &reader);
            if (!f) break; // a "%" at the end ends the output
            convert(&out, c, &reader);
        }
    }
    if (size > 0) buffer[out.count] = 0;
    if (out.full) reportOverrun(format);
    return out.count;
}

// Commas between groups of three digits of the integer part, counted from the
// decimal point (or the end); never between a sign and the first digit.
static void groupDigits(const char* text, char* buffer, int size) {
    Output out = {buffer, size - 1, 0, false};
    int start = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    int end = start;
    while (isDigit(text[end]))
        end++;
    for (int i = 0; text[i] && !out.full; i++) {
        if (i > start && i < end && (end - i) % 3 == 0) put(&out, ',');
        put(&out, text[i]);
    }
    buffer[out.count] = 0;
}

static void trimFraction(char* text) {
    if (!strchr(text, '.')) return; // nothing to trim in a whole number
    int length = String_Length(text);
    while (length > 0 && text[length - 1] == '0')
        text[--length] = 0;
    if (length > 0 && text[length - 1] == '.') text[--length] = 0;
}

int String_FormatNumber(double value, char* buffer, int size, int group, int decimals, int trim) {
    CHECK_POINTER(buffer);
    static const char* const Formats[] = {"%.0f", "%.1f", "%.2f", "%.3f", "%.4f",
                                          "%.5f", "%.6f", "%.7f", "%.8f"};
    int chosen = (decimals >= 1 && decimals <= 8) ? decimals : 0;
    char work[NUMBER_WORK_SIZE];
    String_Format(work, sizeof work, Formats[chosen], value);
    if (trim == 1 && chosen > 0) trimFraction(work);
    if (size <= 0) return 1;
    if (group != 1)
        String_Copy(buffer, work, size);
    else
        groupDigits(work, buffer, size);
    return 1;
}

// ---- Durations -------------------------------------------------------------------

enum { DURATION_UNITS = 6 };

static const int UnitBits[DURATION_UNITS] = {DURATION_WEEKS,   DURATION_DAYS,
                                             DURATION_HOURS,   DURATION_MINUTES,
                                             DURATION_SECONDS, DURATION_MILLISECONDS};
static const int64_t FoldFactors[DURATION_UNITS - 1] = {7, 24, 60, 60, 1000};
static const char* const ShortMarks[DURATION_UNITS] = {"w", "d", "h", "m", "s", "ms"};
static const char* const LongSingular[DURATION_UNITS] = {" week",   " day",    " hour",
                                                         " minute", " second", " millisecond"};
static const char* const LongPlural[DURATION_UNITS] = {" weeks",   " days",    " hours",
                                                       " minutes", " seconds", " milliseconds"};
// Beyond this (about 31 million years) every folded amount still fits 64 bits.
static const double DurationMaxSeconds = 1e15;

static const char* unitName(int unit, int64_t value, int style) {
    if (style & DURATION_LONG_NAMES) return value == 1 ? LongSingular[unit] : LongPlural[unit];
    if (style & DURATION_SHORT_MARKS) return ShortMarks[unit];
    return "";
}

static const char* unitForm(int unit, int style) {
    if (unit == 1) return "%d%s ";
    if (unit == 5) return "%.4d%s ";
    return (style & DURATION_ZERO_FILL) ? "%.2d%s " : "%2d%s ";
}

// Seconds beside shown milliseconds are truncated, so that both together
// never add up to more than the value; otherwise they are rounded half up.
static void splitDuration(double seconds, int style, int64_t amounts[DURATION_UNITS]) {
    if (!(seconds > 0)) seconds = 0; // negative or not a number
    if (seconds > DurationMaxSeconds) seconds = DurationMaxSeconds;
    double whole = std::floor(seconds);
    int64_t total =
        (style & DURATION_MILLISECONDS) ? (int64_t)whole : (int64_t)std::floor(seconds + 0.5);
    int64_t milliseconds = (int64_t)((seconds - whole) * 1000);
    if (milliseconds > 999) milliseconds = 999;
    amounts[0] = total / 604800;
    amounts[1] = (total / 86400) % 7;
    amounts[2] = (total / 3600) % 24;
    amounts[3] = (total / 60) % 60;
    amounts[4] = total % 60;
    amounts[5] = milliseconds;
    if (!(style & DURATION_FOLD)) return;
    for (int unit = 0; unit < DURATION_UNITS - 1; unit++)
        if (!(style & UnitBits[unit])) amounts[unit + 1] += FoldFactors[unit] * amounts[unit];
}

int String_FormatDuration(double seconds, int style, char* buffer, int size) {
    CHECK_POINTER(buffer);
    if (size <= 0) return 1;
    int64_t amounts[DURATION_UNITS];
    splitDuration(seconds, style, amounts);
    buffer[0] = 0;
    int used = 0;
    for (int unit = 0; unit < DURATION_UNITS; unit++) {
        int64_t value = amounts[unit];
        if (!(style & UnitBits[unit])) continue;
        if (value <= 0 && !(style & DURATION_ZERO_UNITS)) continue;
        int written = String_Format(buffer + used, size - used, unitForm(unit, style), value,
                                    unitName(unit, value, style));
        // A zero unit at the start is overwritten by the next one.
        if (value > 0 || used > 0) used += written;
    }
    int length = String_Length(buffer);
    if (length > 0) buffer[length - 1] = 0; // the trailing space
    return 1;
}

// ---- Reading numbers -----------------------------------------------------------------

// Counts the characters of a number text, stopping once it is too long.
static int collect(const char* text, bool (*accepts)(char)) {
    int count = 0;
    while (count <= NUMBER_TEXT_MAX && accepts(text[count]))
        count++;
    return count;
}

static bool isHexDigit(char c) {
    return String_HexDigit(c) >= 0;
}

static bool isIntegerChar(char c) {
    return isDigit(c) || c == '+' || c == '-';
}

static bool isFloatChar(char c) {
    return isIntegerChar(c) || c == '.';
}

// Number texts come from outside, so an over-long one is reported and read as 0.
static void reportTooLarge(const char* format, const char* text) {
    char echo[ECHO_MAX + 1] = "";
    String_Copy(echo, text, sizeof echo);
    Debug_Print(format, echo);
}

int64_t String_ToInt(const char* text) {
    if (!text) return 0;
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) text += 2;
    int count = collect(text, hex ? isHexDigit : isIntegerChar);
    if (count > NUMBER_TEXT_MAX) {
        reportTooLarge("Input AtoI string too large (%s)\n", text);
        return 0;
    }
    // Unsigned arithmetic: an overflowing value wraps instead of being undefined.
    uint64_t value = 0;
    if (hex) {
        for (int i = 0; i < count; i++)
            value = value * 16 + (uint64_t)String_HexDigit(text[i]);
        return (int64_t)value;
    }
    int i = 0;
    bool negative = count > 0 && text[0] == '-';
    if (count > 0 && (text[0] == '-' || text[0] == '+')) i++;
    for (; i < count && isDigit(text[i]); i++)
        value = value * 10 + (uint64_t)(text[i] - '0');
    return (int64_t)(negative ? 0 - value : value);
}

double String_ToFloat(const char* text) {
    if (!text) return 0;
    int count = collect(text, isFloatChar);
    if (count > NUMBER_TEXT_MAX) {
        reportTooLarge("Input AtoF string too large (%s)\n", text);
        return 0;
    }
    int i = 0;
    bool negative = count > 0 && text[0] == '-';
    if (count > 0 && (text[0] == '-' || text[0] == '+')) i++;
    long double digits = 0;
    int fractionDigits = 0;
    bool afterPoint = false;
    for (; i < count && (isDigit(text[i]) || text[i] == '.'); i++) {
        if (text[i] == '.') { // the last point read marks the fraction
            afterPoint = true;
            fractionDigits = 0;
            continue;
        }
        digits = digits * 10 + (text[i] - '0');
        if (afterPoint) fractionDigits++;
    }
    long double scale = 1;
    for (int k = 0; k < fractionDigits; k++)
        scale *= 10;
    double value = (double)(digits / scale);
    if (value == 0) return 0;
    return negative ? -value : value;
}

int String_ToBool(const char* text, int* value, int defaultValue) {
    CHECK_POINTER(text);
    CHECK_POINTER(value);
    char word[BOOL_WORD_MAX + 1];
    String_Copy(word, text, sizeof word);
    String_Upper(word);
    static const char* const TrueWords[] = {"1", "TRUE", "YES", "ON"};
    static const char* const FalseWords[] = {"0", "FALSE", "NO", "OFF"};
    *value = defaultValue;
    for (int i = 0; i < 4; i++) {
        if (String_Equal(word, TrueWords[i])) *value = 1;
        if (String_Equal(word, FalseWords[i])) *value = 0;
    }
    return 1;
}

int String_HexToBytes(const char* text, int length, uint8_t* out, int capacity, int* count) {
    CHECK_POINTER(text);
    CHECK_POINTER(out);
    CHECK_POINTER(count);
    *count = 0;
    if (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
        length -= 2;
    }
    if (length < 2) return 1;
    int bytes = length / 2 < capacity ? length / 2 : capacity;
    for (int i = 0; i < bytes; i++) { // a character that is no hex digit counts as 0
        int high = String_HexDigit(text[2 * i]);
        int low = String_HexDigit(text[2 * i + 1]);
        out[i] = (uint8_t)(((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low));
    }
    *count = bytes > 0 ? bytes : 0;
    return 1;
}

int String_BytesToHex(const uint8_t* bytes, int length, char* out, int size) {
    CHECK_POINTER(bytes);
    CHECK_POINTER(out);
    if (size <= 0) return 1;
    static const char Digits[] = "0123456789ABCDEF";
    int whole = (size - 1) / 2 < length ? (size - 1) / 2 : length;
    int used = 0;
    for (int i = 0; i < whole; i++) {
        out[used++] = Digits[bytes[i] >> 4];
        out[used++] = Digits[bytes[i] & 15];
    }
    out[used] = 0;
    return 1;
}

// ---- Copying ---------------------------------------------------------------------------

int String_Length(const char* text) {
    CHECK_POINTER(text);
    return (int)strlen(text);
}

int String_Copy(char* destination, const char* source, int size) {
    CHECK_POINTER(destination);
    CHECK_POINTER(source);
    if (size <= 0) return 0;
    int length = (int)boundedLength(source, size - 1);
    bool whole = source[length] == 0;
    memmove(destination, source, (size_t)length);
    destination[length] = 0;
    return whole ? 1 : 0;
}

int String_Append(char* destination, const char* source) {
    CHECK_POINTER(destination);
    CHECK_POINTER(source);
    strcat(destination, source); // the caller guarantees the room
    return 1;
}

int String_AppendBounded(char* destination, const char* source, int size) {
    CHECK_POINTER(destination);
    CHECK_POINTER(source);
    if (size <= 0) return 0;
    int used = (int)boundedLength(destination, size);
    if (used >= size - 1) return source[0] == 0 ? 1 : 0;
    return String_Copy(destination + used, source, size - used);
}

// ---- Comparing -------------------------------------------------------------------------

int String_Equal(const char* a, const char* b) {
    CHECK_POINTER(a);
    CHECK_POINTER(b);
    return strcmp(a, b) == 0;
}

int String_EqualNoCase(const char* a, const char* b) {
    CHECK_POINTER(a);
    CHECK_POINTER(b);
    for (; *a && lowerOf(*a) == lowerOf(*b); a++, b++) {
    }
    return lowerOf(*a) == lowerOf(*b);
}

int String_EqualCount(const char* a, const char* b, int count) {
    CHECK_POINTER(a);
    CHECK_POINTER(b);
    return count <= 0 || memcmp(a, b, (size_t)count) == 0;
}

int String_EqualCountNoCase(const char* a, const char* b, int count) {
    CHECK_POINTER(a);
    CHECK_POINTER(b);
    for (int i = 0; i < count; i++)
        if (lowerOf(a[i]) != lowerOf(b[i])) return 0;
    return 1;
}

static bool startsWith(const char* text, const char* prefix, bool noCase) {
    for (; *prefix; text++, prefix++) {
        if (noCase ? lowerOf(*text) != lowerOf(*prefix) : *text != *prefix) return false;
    }
    return true;
}

int String_StartsWith(const char* text, const char* prefix) {
    CHECK_POINTER(text);
    CHECK_POINTER(prefix);
    return startsWith(text, prefix, false);
}

int String_StartsWithNoCase(const char* text, const char* prefix) {
    CHECK_POINTER(text);
    CHECK_POINTER(prefix);
    return startsWith(text, prefix, true);
}

int String_EndsWithNoCase(const char* text, const char* suffix) {
    CHECK_POINTER(text);
    CHECK_POINTER(suffix);
    size_t textLength = strlen(text);
    size_t suffixLength = strlen(suffix);
    return suffixLength <= textLength && startsWith(text + textLength - suffixLength, suffix, true);
}

// ---- Searching -------------------------------------------------------------------------

int String_HasChar(const char* text, char character) {
    CHECK_POINTER(text);
    for (; *text; text++)
        if (*text == character) return 1;
    return 0;
}

int String_FindChar(const char* text, char character, const char** position) {
    CHECK_POINTER(text);
    CHECK_POINTER(position);
    *position = nullptr;
    for (const char* p = text; *p; p++) {
        if (*p == character) {
            *position = p;
            return 1;
        }
    }
    return 0;
}

int String_FindLastChar(const char* text, char character, const char** position) {
    CHECK_POINTER(text);
    CHECK_POINTER(position);
    *position = nullptr;
    for (int i = (int)strlen(text) - 1; i >= 0; i--) {
        if (text[i] == character) {
            *position = text + i;
            return 1;
        }
    }
    return 0;
}

// First (or, from the end, last) position where the pattern stands.
static int findPattern(const char* text, const char* pattern, const char** position, bool noCase,
                       bool fromEnd) {
    *position = nullptr;
    int last = (int)strlen(text) - (int)strlen(pattern);
    for (int step = 0; step <= last; step++) {
        int i = fromEnd ? last - step : step;
        if (startsWith(text + i, pattern, noCase)) {
            *position = text + i;
            return 1;
        }
    }
    return 0;
}

int String_Find(const char* text, const char* pattern, const char** position) {
    CHECK_POINTER(text);
    CHECK_POINTER(pattern);
    CHECK_POINTER(position);
    return findPattern(text, pattern, position, false, false);
}

int String_FindNoCase(const char* text, const char* pattern, const char** position) {
    CHECK_POINTER(text);
    CHECK_POINTER(pattern);
    CHECK_POINTER(position);
    return findPattern(text, pattern, position, true, false);
}

int String_FindLast(const char* text, const char* pattern, const char** position) {
    CHECK_POINTER(text);
    CHECK_POINTER(pattern);
    CHECK_POINTER(position);
    return findPattern(text, pattern, position, false, true);
}

int String_FindLastNoCase(const char* text, const char* pattern, const char** position) {
    CHECK_POINTER(text);
    CHECK_POINTER(pattern);
    CHECK_POINTER(position);
    return findPattern(text, pattern, position, true, true);
}

// Control bytes, space, bytes above 127 and the separator end a word.
static bool isWordBoundary(char c, char separator) {
    unsigned char byte = (unsigned char)c;
    return byte <= 32 || byte >= 128 || c == separator;
}

int String_FindWord(const char* text, char separator, const char* word) {
    CHECK_POINTER(text);
    CHECK_POINTER(word);
    int length = String_Length(word);
    if (length == 0) return 0;
    const char* from = text;
    const char* match;
    while (String_FindNoCase(from, word, &match)) {
        bool startsWord = match == text || isWordBoundary(match[-1], separator);
        if (startsWord && isWordBoundary(match[length], separator)) return 1;
        from = match + 1;
    }
    return 0;
}

// ---- Changing in place -------------------------------------------------------------------

int String_Upper(char* text) {
    CHECK_POINTER(text);
    for (; *text; text++)
        *text = upperOf(*text);
    return 1;
}

int String_Lower(char* text) {
    CHECK_POINTER(text);
    for (; *text; text++)
        *text = lowerOf(*text);
    return 1;
}

int String_Reverse(char* text) {
    CHECK_POINTER(text);
    int length = (int)strlen(text);
    for (int i = 0, j = length - 1; i < j; i++, j--) {
        char swap = text[i];
        text[i] = text[j];
        text[j] = swap;
    }
    return 1;
}
