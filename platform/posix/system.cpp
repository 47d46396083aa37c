/*
 * Fills a PlatformSystemDescription with the kernel's uname fields and with NAME, VERSION_ID and
 * PRETTY_NAME from an os-release file. The file is the path set by Platform_SetOsReleasePath, kept
 * under a mutex, or else /etc/os-release and then /usr/lib/os-release. Lines are scanned for each
 * key, the last match wins, and its value is unquoted by shell rules before being cut to fit a
 * fixed-size field.
 */
#include "platform/system.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

// os-release is a short list of assignments; a larger file is not read.
static const size_t OS_RELEASE_LIMIT = 65536;

static std::mutex releasePathLock;
// Empty means the standard locations are used; passing null restores that.
static std::string releasePath;

void Platform_SetOsReleasePath(const char* path) {
    std::lock_guard<std::mutex> hold(releasePathLock);
    releasePath = path ? path : "";
}

static void copyField(char* field, size_t size, const std::string& value) {
    // Copies at most size - 1 bytes and always terminates, so with size 8 the value abcdefghij
    // becomes abcdefg; size must be at least 1.
    size_t length = value.size() < size - 1 ? value.size() : size - 1;
    memcpy(field, value.data(), length);
    field[length] = 0;
}

static bool readFile(const char* path, std::string* text) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char block[4096];
    bool complete = true;
    for (;;) {
        ssize_t count = read(fd, block, sizeof block);
        if (count < 0 && errno == EINTR) continue;
        // End of file or a read error ends the loop, and the text read so far is still reported as
        // complete.
        if (count <= 0) break;
        text->append(block, (size_t)count);
        // Once the text passes the limit, false is returned and the caller discards it, so an
        // oversized file yields empty values.
        if (text->size() > OS_RELEASE_LIMIT) {
            complete = false;
            break;
        }
    }
    close(fd);
    return complete;
}

static std::string osReleaseText(void) {
    std::string path;
    {
        std::lock_guard<std::mutex> hold(releasePathLock);
        path = releasePath;
    }
    std::string text;
    // An explicit path, when set, is the only one tried.
    if (!path.empty()) return readFile(path.c_str(), &text) ? text : "";
    if (readFile("/etc/os-release", &text)) return text;
    // Drops partial text left by an oversized first read before trying the fallback.
    text.clear();
    return readFile("/usr/lib/os-release", &text) ? text : "";
}

// A value as the shell would read it: unquoted, in single quotes (literal),
// or in double quotes where a backslash escapes the next character.
static std::string unquote(const std::string& raw) {
    std::string value;
    char quote = 0;
    for (size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        // Inside single quotes every character, backslash included, is kept as is until the
        // closing quote.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                value += c;
        } else if (c == '\\' && i + 1 < raw.size()) {
            value += raw[++i];
        } else if (c == '"' || (c == '\'' && !quote)) {
            quote = quote == c ? 0 : c;
        } else if (!quote && (c == ' ' || c == '\t' || c == '\r')) {
            break; // end of an unquoted word
        } else {
            value += c;
        }
    }
    return value;
}

static std::string releaseValue(const std::string& text, const char* key) {
    std::string wanted = std::string(key) + "=";
    std::string found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // The key must start the line and be followed by =, so NAME= does not match PRETTY_NAME=;
        // a later matching line overwrites an earlier one.
        if (text.compare(start, wanted.size(), wanted) == 0)
            found = unquote(text.substr(start + wanted.size(), end - start - wanted.size()));
        start = end + 1;
    }
    return found;
}

int Platform_SystemDescribe(PlatformSystemDescription* out) {
    // Zeroing first leaves every field empty when uname fails and 0 is returned; missing
    // os-release keys also give empty strings.
    memset(out, 0, sizeof *out);
    struct utsname kernel;
    if (uname(&kernel) != 0) return 0;
    copyField(out->kernel, sizeof out->kernel, kernel.sysname);
    copyField(out->release, sizeof out->release, kernel.release);
    copyField(out->machine, sizeof out->machine, kernel.machine);
    std::string text = osReleaseText();
    copyField(out->name, sizeof out->name, releaseValue(text, "NAME"));
    copyField(out->versionId, sizeof out->versionId, releaseValue(text, "VERSION_ID"));
    copyField(out->prettyName, sizeof out->prettyName, releaseValue(text, "PRETTY_NAME"));
    return 1;
}
