/*
 * Resolves links as they appear in markup into absolute URLs against a base URL, and normalises
 * URL paths. A Url handle holds the base that Url_SetBase splits into three parts: the host, the
 * text up to the last slash, and the file after it. Url_Resolve reads those parts, so a relative
 * link resolves only after a successful Url_SetBase. Each link is tidied, trimmed, stripped of its
 * fragment and cleaned of doubled slashes. It then takes either the host-bearing path or the
 * relative path, and both end in normalize. Results reach the caller's buffers through copyOut.
 */
#include "net/url.h"

#include <cstring>
#include <string>
#include <vector>

#include "runtime/vela-core.h"

// Stored in ClassHandle and passed to CHECK_HANDLE by every method that takes a Url.
static const char UrlTag[] = "url.cpp";

// Only Url_SetBase writes base, host and baseFile; it checks all three lengths before copying any.
struct Url {
    const char* ClassHandle;
    int verbose;
    char base[URL_TEXT_SIZE];
    char host[URL_HOST_SIZE];
    char baseFile[URL_TEXT_SIZE];
};
CLASS_HANDLE_FIRST(Url);

static const size_t npos = std::string::npos;

// Url_Resolve treats a zero return as a result too long for the buffer.
static int copyOut(const std::string& text, char* out, int capacity) {
    return String_CopyWhole(out, capacity, text.data(), text.size());
}

// Only ASCII letters fold; every other byte must match exactly.
static int lowerEqual(char a, char b) {
    if (a >= 'A' && a <= 'Z') a = (char)(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = (char)(b - 'A' + 'a');
    return a == b;
}

// A text shorter than the prefix never matches.
static int startsWithNoCase(const std::string& text, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; i++)
        if (i >= text.size() || !lowerEqual(text[i], prefix[i])) return 0;
    return 1;
}

// Where the host starts: after "://", or at the start without one.
static size_t hostStart(const std::string& url) {
    size_t marker = url.find("://");
    return marker == npos ? 0 : marker + 3;
}

// ---- Normalising ---------------------------------------------------------------------

// "." segments vanish, ".." takes the segment before it along (never more
// than there is); a dot segment at the end leaves the path ending in "/".
static std::string removeDotSegments(const std::string& path) {
    // Tracing "/a/b/../c/./" gives the segments a, b, "..", c, "." and "", so kept ends as [a, c,
    // ""] and the result is "/a/c/"; "/a/.." gives "/". Empty segments from "//" stay.
    std::vector<std::string> kept;
    size_t from = 1; // the path starts with "/"
    for (;;) {
        size_t slash = path.find('/', from);
        std::string segment = path.substr(from, slash == npos ? npos : slash - from);
        int last = slash == npos;
        if (segment == "." || segment == "..") {
            if (segment == ".." && !kept.empty()) kept.pop_back();
            if (last) kept.push_back("");
        } else {
            kept.push_back(segment);
        }
        if (last) break;
        from = slash + 1;
    }
    std::string result;
    for (const std::string& segment : kept)
        result += "/" + segment;
    return result.empty() ? "/" : result;
}

static std::string normalize(const std::string& url) {
    size_t start = url.find_first_of("/?", hostStart(url));
    if (start == npos || url[start] != '/') return url;
    size_t query = url.find('?', start);
    std::string path = url.substr(start, query == npos ? npos : query - start);
    size_t parameters = path.find(';');
    if (parameters != npos) path.erase(parameters);
    std::string tail = query == npos ? "" : url.substr(query);
    return url.substr(0, start) + removeDotSegments(path) + tail;
}

int Url_Normalize(const char* text, char* out, int capacity) {
    CHECK_POINTER(text);
    CHECK_POINTER(out);
    std::string result = normalize(text);
    return copyOut(result, out, capacity);
}

// ---- Create and delete ---------------------------------------------------------------

int Url_Create(Url** out) {
    CHECK_POINTER(out);
    Url* url = MEMORY_NEW(Url);
    url->ClassHandle = UrlTag;
    *out = url;
    return 1;
}

void Url_Destroy(Url** url) {
    CHECK_POINTER(url);
    CHECK_HANDLE(*url, UrlTag);
    *url = (Url*)MEMORY_FREE(*url, sizeof(Url));
}

// ---- Configure ------------------------------------------------------------------------

int Url_SetVerbose(Url* url, int on) {
    CHECK_HANDLE(url, UrlTag);
    url->verbose = on;
    return 1;
}

int Url_SetBase(Url* url, const char* text) {
    CHECK_HANDLE(url, UrlTag);
    CHECK_POINTER(text);
    std::string whole = text;
    size_t query = whole.find('?');
    if (query != npos) whole.erase(query);
    size_t from = hostStart(whole);
    size_t hostEnd = whole.find('/', from);
    std::string host = whole.substr(from, hostEnd == npos ? npos : hostEnd - from);
    std::string base, file;
    if (hostEnd == npos) {
        base = whole + "/";
    } else {
        size_t last = whole.rfind('/');
        base = whole.substr(0, last + 1);
        file = whole.substr(last + 1);
    }
    // All sizes are checked before any copy, so a base that is too long leaves the previous one
    // intact.
    if (host.size() >= sizeof url->host || base.size() >= sizeof url->base ||
        file.size() >= sizeof url->baseFile) {
        Debug_Print("Base URL too long [%s]\n", text);
        return 0;
    }
    copyOut(host, url->host, sizeof url->host);
    copyOut(base, url->base, sizeof url->base);
    copyOut(file, url->baseFile, sizeof url->baseFile);
    if (url->verbose)
        Debug_Print("Base set to [%s] [%s] (%s)\n", url->base, url->baseFile, url->host);
    return 1;
}

// ---- Resolving -----------------------------------------------------------------------

// Backslashes before the query become "/", and the link ends where markup
// around it starts.
static std::string tidyLink(const char* link) {
    std::string text = link;
    size_t query = text.find('?');
    for (size_t i = 0; i < text.size() && i < query; i++)
        if (text[i] == '\\') text[i] = '/';
    // The cut looks at the whole text, query included: a link written as a.html">x becomes
    // "a.html".
    size_t end = text.find_first_of("\"'><");
    if (end != npos) text.erase(end);
    return text;
}

// Leading and trailing spaces and control characters go; one inside is
// refused, since it could end a request line.
static int trim(std::string* text) {
    // Bytes up to ' ' and 0x7F count as blank at either end. On refusal the text has already been
    // trimmed.
    size_t first = 0;
    while (first < text->size() && ((unsigned char)(*text)[first] <= ' ' || (*text)[first] == 0x7F))
        first++;
    size_t last = text->size();
    while (last > first && ((unsigned char)(*text)[last - 1] <= ' ' || (*text)[last - 1] == 0x7F))
        last--;
    *text = text->substr(first, last - first);
    for (char c : *text)
        if (String_IsControl((unsigned char)c)) return 0;
    return 1;
}

// The length of "scheme:" when the link starts with one: letters and digits
// up to a ":" with no ".", "?" or "/" before it.
static size_t schemeLength(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == npos || colon == 0) return 0;
    if (text.find_first_of("./?") < colon) return 0;
    return colon + 1;
}

// A scheme whose ":" is not followed by "//" (mailto:, urn:) names no host:
// such a link is used as it is.
static int isOpaque(const std::string& text) {
    size_t scheme = schemeLength(text);
    // A scheme that ends the text, as in "x:", also counts as opaque, since the empty rest is not
    // "//".
    return scheme > 0 && text.compare(scheme, 2, "//") != 0;
}

// Spaces become "%20" and doubled slashes before the query collapse, except
// the run of slashes that introduces a host.
static std::string cleanRelative(const std::string& text) {
    size_t keep = npos;
    if (text.compare(0, 2, "//") == 0) keep = 0;
    size_t scheme = schemeLength(text);
    if (scheme > 0 && text.compare(scheme, 2, "//") == 0) keep = scheme;
    std::string result;
    int inQuery = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '?') inQuery = 1;
        if (c == ' ') {
            result += "%20";
            continue;
        }
        int inHostMarker = keep != npos && i >= keep && text.find_first_not_of('/', keep) > i;
        if (c == '/' && !inQuery && i > 0 && text[i - 1] == '/' && !inHostMarker) continue;
        result += c;
    }
    return result;
}

// Absolute and scheme-relative links; one with nothing usable after its "//"
// resolves to an empty text.
static int resolveWithHost(const std::string& text, size_t marker, std::string* result) {
    std::string after = text.substr(marker + 2);
    if (after.empty() || after[0] == '/') {
        result->clear();
        return 1;
    }
    std::string absolute = marker == 0 ? "http:" + text : text;
    size_t hostBegin = absolute.find("//") + 2;
    size_t hostEnd = absolute.find_first_of("/?", hostBegin);
    if (hostEnd == npos)
        absolute += "/";
    else if (absolute[hostEnd] == '?')
        absolute.insert(hostEnd, "/");
    *result = normalize(absolute);
    return 1;
}

static int resolveRelative(const Url* url, const std::string& text, std::string* result) {
    if (!url->base[0]) return 0;
    std::string base = url->base;
    if (text[0] == '/') {
        size_t hostEnd = base.find('/', hostStart(base));
        *result = normalize(base.substr(0, hostEnd) + text);
    } else if (text[0] == '?') {
        *result = normalize(base + url->baseFile + text);
    } else {
        *result = normalize(base + text);
    }
    return 1;
}

static int resolve(const Url* url, const char* link, std::string* result) {
    // The raw link is measured before tidying, so an over-long link fails even when tidying would
    // shorten it.
    if (strlen(link) >= URL_TEXT_SIZE) return 0;
    std::string text = tidyLink(link);
    if (!trim(&text)) return 0;
    // The test runs after trimming and ignores case, so " JavaScript:void(0)" is refused too.
    if (startsWithNoCase(text, "javascript:")) return 0;
    // Opaque links keep any '#' part, because fragments are cut only further down.
    if (isOpaque(text)) {
        *result = normalize(text);
        return 1;
    }
    size_t fragment = text.find('#');
    if (fragment != npos) text.erase(fragment);
    // Trimming again removes blanks left before the '#'; a link that was only a fragment, such as
    // "#top", is empty here and fails.
    if (!trim(&text) || text.empty()) return 0;
    text = cleanRelative(text);
    // A "//" with no '/', '.' or '?' before it marks a link that names a host; everything else is
    // relative to the base.
    size_t marker = text.find("//");
    if (marker != npos && text.substr(0, marker).find_first_of("/.?") == npos)
        return resolveWithHost(text, marker, result);
    return resolveRelative(url, text, result);
}

int Url_Resolve(Url* url, const char* link, char* out, int capacity) {
    CHECK_HANDLE(url, UrlTag);
    CHECK_POINTER(link);
    CHECK_POINTER(out);
    // Emptying the buffer first means any failure leaves an empty string whenever there is room
    // for one.
    if (capacity > 0) out[0] = '\0';
    std::string result;
    if (!resolve(url, link, &result)) {
        // Only this message depends on verbose; the too-long message below always prints.
        if (url->verbose) Debug_Print("Unable to resolve link [%s]\n", link);
        return 0;
    }
    if (!copyOut(result, out, capacity)) {
        Debug_Print("Resolved link too long [%s]\n", link);
        return 0;
    }
    if (url->verbose) Debug_Print("Resolved [%s] to [%s]\n", link, out);
    return 1;
}

// ---- Query -----------------------------------------------------------------------------

int Url_GetBase(Url* url, char* base, int capacity) {
    CHECK_HANDLE(url, UrlTag);
    CHECK_POINTER(base);
    return copyOut(url->base, base, capacity);
}

int Url_GetBaseFile(Url* url, char* file, int capacity) {
    CHECK_HANDLE(url, UrlTag);
    CHECK_POINTER(file);
    // The file part is empty when the base had no path after its host.
    return copyOut(url->baseFile, file, capacity);
}

int Url_GetHost(Url* url, char* host, int capacity) {
    CHECK_HANDLE(url, UrlTag);
    CHECK_POINTER(host);
    return copyOut(url->host, host, capacity);
}
