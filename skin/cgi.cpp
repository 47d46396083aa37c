/*
 * Three encoders write into a caller's buffer of a given size. HTML and URL encoding go through
 * Output, which keeps the buffer terminated and, once a piece does not fit, refuses that piece and
 * every later one. What was written is therefore always a whole prefix of the result. HTML
 * encoding tries a link first at each position, then "(c)", then the single-character escapes. URL
 * decoding writes directly and stops when the buffer is full.
 */
#include "skin/cgi.h"

#include <cstring>

#include "runtime/vela-core.h"

namespace {

// Appends to a bounded output; remembers when something did not fit.
struct Output {
    char* Text;
    int Size;
    int Length = 0;
    int Overflow = 0;

    void add(const char* bytes, int count) {
        // One byte is kept for the terminator, and a piece is added whole or not at all: with Size
        // 8 and Length 5, a 3-byte piece fails because 8 > 7.
        if (Overflow || Length + count > Size - 1) {
            Overflow = 1;
            return;
        }
        memcpy(Text + Length, bytes, (size_t)count);
        Length += count;
        Text[Length] = 0;
    }
    // For text that is already terminated, such as the fixed escape strings.
    void add(const char* text) { add(text, (int)strlen(text)); }
};

const int LinkMaxLength = 120;

int isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int isAddressChar(char c, int commaAllowed) {
    if (isAlnum(c)) return 1;
    if (c == ',') return commaAllowed;
    // The c test matters because strchr finds the terminator for '\0'; without it the end of the
    // text would count as an address character.
    return c && strchr("%&*+-./:=?@_~", c) != nullptr;
}

// The length of a linkable address at `text`, 0 when there is none; *web is
// set for an address without its scheme ("www.").
int linkLength(const char* start, const char* text, int* web) {
    // Only at the start of a word, so "awww.example" links nothing.
    if (text > start && isAlnum(text[-1])) return 0;
    *web = 0;
    int commaAllowed = 1;
    if (String_StartsWithNoCase(text, "www.")) {
        *web = 1;
        commaAllowed = 0;
    } else if (!String_StartsWithNoCase(text, "http://") &&
               !String_StartsWithNoCase(text, "ftp://")) {
        return 0;
    }
    int length = 0;
    while (isAddressChar(text[length], commaAllowed))
        length++;
    // An address of 120 or more characters is not linked. The positions after its first character
    // follow a letter or digit, so the rest is copied as plain text.
    return length < LinkMaxLength ? length : 0;
}

// The address appears twice, as the href and as the visible text; only the href of a www address
// gets the scheme.
void addLink(Output& out, const char* address, int length, int web) {
    out.add("<A href=\"");
    if (web) out.add("http://");
    out.add(address, length);
    out.add("\">");
    out.add(address, length);
    out.add("</A>");
}

} // namespace

int CGI_HTMLEncode(const char* text, char* output, int size, int links) {
    CHECK_POINTER(text);
    CHECK_POINTER(output);
    // With no room even for a terminator, the output is left untouched.
    if (size <= 0) return 0;
    output[0] = 0;
    Output out{output, size};
    for (const char* p = text; *p && !out.Overflow;) {
        int web, length = links ? linkLength(text, p, &web) : 0;
        if (length) {
            addLink(out, p, length, web);
            p += length;
            continue;
        }
        // Checked before the switch, so "(c)" is escaped as a whole rather than as three
        // characters.
        if (p[0] == '(' && (p[1] == 'c' || p[1] == 'C') && p[2] == ')') {
            out.add("&copy;");
            p += 3;
            continue;
        }
        switch (*p) {
        case '\n':
            out.add("<BR>\n");
            break;
        // Dropping carriage returns makes "a\r\nb" come out as "a<BR>\nb".
        case '\r':
            break;
        case '"':
            out.add("&quot;");
            break;
        case '&':
            out.add("&amp;");
            break;
        case '<':
            out.add("&lt;");
            break;
        case '>':
            out.add("&gt;");
            break;
        default:
            out.add(p, 1);
        }
        p++;
    }
    return !out.Overflow;
}

int CGI_URLEncode(const char* text, char* output, int size) {
    CHECK_POINTER(text);
    CHECK_POINTER(output);
    if (size <= 0) return 0;
    output[0] = 0;
    Output out{output, size};
    for (const char* p = text; *p && !out.Overflow; p++) {
        char c = *p;
        // The loop stops at the terminator, so c is never '\0' when it reaches strchr.
        if (isAlnum(c) || strchr("*-.@_", c)) {
            out.add(p, 1);
        } else if (c == ' ') {
            out.add("+");
        } else {
            char escaped[8];
            // Two uppercase hex digits: "a b/c" encodes as "a+b%2Fc".
            String_Format(escaped, sizeof escaped, "%%%.2X", (unsigned char)c);
            out.add(escaped);
        }
    }
    if (out.Overflow) output[0] = 0;
    return !out.Overflow;
}

int CGI_URLDecode(const char* text, char* output, int size) {
    CHECK_POINTER(text);
    CHECK_POINTER(output);
    if (size <= 0) return 0;
    int length = 0;
    const char* p = text;
    // A "%" without two hex digits after it is copied as it is, and "a%41+b" decodes as "aA b".
    while (*p && length < size - 1) {
        int high, low;
        if (p[0] == '%' && (high = String_HexDigit(p[1])) >= 0 &&
            (low = String_HexDigit(p[2])) >= 0) {
            output[length++] = (char)(high * 16 + low);
            p += 3;
        } else {
            output[length++] = *p == '+' ? ' ' : *p;
            p++;
        }
    }
    output[length] = 0;
    // Success means the whole input was read before the output filled up.
    return *p == 0;
}
