// Finding a field of an HTTP header: the line walk the HTTP client uses
// (jump from line to line, compare the name at each line start) beside the
// skipping substring search looking for "\nname:". Prints nanoseconds per
// lookup for fields near the top, near the bottom and absent, with the
// search table built for each lookup and built once.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/vela-str.h"
#include "skin/fastsrch.h"

static const char Header[] = "HTTP/1.1 206 Partial Content\r\n"
                             "Server: nginx/1.22.1\r\n"
                             "Date: Sun, 13 Dec 2026 13:00:00 GMT\r\n"
                             "Content-Type: application/octet-stream\r\n"
                             "Last-Modified: Sat, 12 Dec 2026 10:11:12 GMT\r\n"
                             "Connection: keep-alive\r\n"
                             "ETag: \"63f1a2b4-10000000\"\r\n"
                             "Cache-Control: max-age=3600\r\n"
                             "X-Content-Type-Options: nosniff\r\n"
                             "Accept-Ranges: bytes\r\n"
                             "Content-Range: bytes 0-16777215/268435456\r\n"
                             "Content-Length: 16777216\r\n"
                             "\r\n";

// The client's line walk.
static const char* lineWalk(const char* text, const char* name) {
    size_t nameLength = strlen(name);
    size_t length = strlen(text);
    for (size_t line = 0; line < length;) {
        if ((line == 0 || text[line - 1] == '\n') && line + nameLength < length &&
            String_EqualCountNoCase(text + line, name, (int)nameLength) &&
            text[line + nameLength] == ':')
            return text + line;
        const char* newline = strchr(text + line, '\n');
        if (!newline) break;
        line = (size_t)(newline - text) + 1;
    }
    return nullptr;
}

// The skipping search for the name at a line start (the status line is never a field).
static const char* skipping(const char* text, const char* name) {
    char pattern[FASTSEARCH_MAX_PATTERN + 1];
    snprintf(pattern, sizeof(pattern), "\n%s:", name);
    FastSearch search;
    FastSearch_Init(&search, pattern, FASTSEARCH_NO_CASE);
    const char* found;
    if (!FastSearch_Find(&search, text, text + strlen(text), &found)) return nullptr;
    return found + 1;
}

// The same with the table built once, as a client would keep one per field.
static FastSearch Prepared;
static const char* skippingPrepared(const char* text, const char*) {
    const char* found;
    if (!FastSearch_Find(&Prepared, text, text + strlen(text), &found)) return nullptr;
    return found + 1;
}

template <typename Finder> static double nanosecondsPerLookup(Finder finder, const char* name) {
    const int rounds = 2000000;
    const char* volatile sink = nullptr;
    double best = 1e30;
    for (int run = 0; run < 5; run++) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; i++)
            sink = finder(Header, name);
        std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
        if (spent.count() / rounds < best) best = spent.count() / rounds;
    }
    (void)sink;
    return best;
}

int main() {
    const char* names[] = {"Server", "Content-Length", "Transfer-Encoding", "Location"};
    printf("%-20s %12s %12s %12s\n", "field", "line walk", "skipping", "prepared");
    for (const char* name : names) {
        if (lineWalk(Header, name) != skipping(Header, name)) {
            printf("%s: the two searches disagree\n", name);
            return 1;
        }
        char pattern[FASTSEARCH_MAX_PATTERN + 1];
        snprintf(pattern, sizeof(pattern), "\n%s:", name);
        FastSearch_Init(&Prepared, pattern, FASTSEARCH_NO_CASE);
        printf("%-20s %9.1f ns %9.1f ns %9.1f ns\n", name, nanosecondsPerLookup(lineWalk, name),
               nanosecondsPerLookup(skipping, name), nanosecondsPerLookup(skippingPrepared, name));
    }
    return 0;
}
