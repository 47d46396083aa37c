/*
 * Edits a settings document as text. SettingsEdit_Parse turns one "--set" argument into a
 * SkinSetting. SettingsEdit_Apply runs setOne for each setting on a copy and checks each result
 * with readBack through the XML reader, committing the copy only if every setting passes. setOne
 * finds elements with locate, which steps through tags from nextElementTag and splitTag while
 * keeping a stack of open names. It then replaces the element's content or adds it with
 * insertLast. Positions are byte offsets into the text, so every lookup rescans after each edit.
 */
#include "tools/drover-pack/settings_edit.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "runtime/xml.h"
#include "skin/skin.h"

namespace {

// The spellings stored for a section; any letter case typed on the command line maps to these.
const char* const Sections[] = {"User", "Option"};

// A tag's place as byte offsets, with its name and kind.
struct TagSpan {
    size_t begin = 0; // the '<'
    size_t end = 0;   // after the '>'
    std::string name;
    bool isEnd = false;
    bool isEmpty = false; // <Name/>
};

// An element's place: its open tag and, unless it is empty, its end tag.
struct ElementSpan {
    TagSpan open;
    TagSpan close;
};

bool sameName(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool isNameByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool isSpaceByte(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Position after `close` from `from`, or npos.
size_t after(const std::string& text, size_t from, const char* close) {
    // With text "a-->b" and close "-->", the result from 0 is 4, the position of "b".
    size_t at = text.find(close, from);
    return at == std::string::npos ? at : at + strlen(close);
}

// Needs text[begin] to be '<' and text[end-1] to be '>'. "</ Name>" gives an end tag named "Name";
// "<br/>" gives "br" marked empty, since the name stops at '/'.
void splitTag(const std::string& text, TagSpan* tag) {
    size_t p = tag->begin + 1, last = tag->end - 1; // last: the '>'
    tag->isEnd = text[p] == '/';
    if (tag->isEnd) p++;
    while (p < last && isSpaceByte(text[p]))
        p++;
    size_t nameEnd = p;
    while (nameEnd < last && !isSpaceByte(text[nameEnd]) && text[nameEnd] != '/')
        nameEnd++;
    tag->name = text.substr(p, nameEnd - p);
    size_t q = last;
    while (q > p && isSpaceByte(text[q - 1]))
        q--;
    // Only a start tag can be empty.
    tag->isEmpty = !tag->isEnd && q > p && text[q - 1] == '/';
}

// The next element tag from `from`; 0 at the end. A tag cut short by another
// '<' is skipped, as the reader skips it.
int nextElementTag(const std::string& text, size_t from, TagSpan* tag) {
    size_t p = text.find('<', from);
    while (p != std::string::npos) {
        size_t next;
        // Comments, CDATA, instructions and declarations are skipped whole; if one is
        // unterminated, the scan ends with no further tags.
        if (text.compare(p, 4, "<!--") == 0)
            next = after(text, p + 4, "-->");
        else if (text.compare(p, 9, "<![CDATA[") == 0)
            next = after(text, p + 9, "]]>");
        else if (text.compare(p, 2, "<?") == 0 || text.compare(p, 2, "<!") == 0)
            next = after(text, p + 2, ">");
        else {
            // In "<a <b>" the first '<' is cut short by the second, so scanning resumes at "<b>".
            size_t close = text.find_first_of("<>", p + 1);
            if (close == std::string::npos) return 0;
            if (text[close] == '>') {
                tag->begin = p;
                tag->end = close + 1;
                splitTag(text, tag);
                return 1;
            }
            next = close;
        }
        if (next == std::string::npos) return 0;
        p = text.find('<', next);
    }
    return 0;
}

// The first element at `path` from the top, as the reader's dotted lookup
// finds it. 1 found, 0 absent, -1 found but never closed.
int locate(const std::string& text, const std::vector<std::string>& path, ElementSpan* found) {
    // open holds the names of elements still open. A start tag matches when it sits one level
    // below a chain of open elements that equals the path.
    std::vector<std::string> open;
    bool inside = false; // past the open tag of the element found
    TagSpan tag;
    for (size_t at = 0; nextElementTag(text, at, &tag); at = tag.end) {
        if (tag.isEnd) {
            // An end tag that does not close the innermost open element is ignored and the stack
            // is kept.
            if (open.empty() || !sameName(open.back(), tag.name)) continue;
            open.pop_back();
            // For path Application.User.Torrent the match opens at depth 2, and the end tag that
            // brings the stack back to size 2 closes it.
            if (inside && open.size() + 1 == path.size()) {
                found->close = tag;
                return 1;
            }
            continue;
        }
        // Once inside a match, later candidates are not considered, so only the first one in
        // document order counts.
        if (!inside && open.size() + 1 == path.size() && sameName(tag.name, path.back())) {
            bool onPath = true;
            for (size_t i = 0; i < open.size() && onPath; i++)
                onPath = sameName(open[i], path[i]);
            if (onPath) {
                found->open = tag;
                if (tag.isEmpty) return 1;
                inside = true;
            }
        }
        // An empty element never gets an end tag, so it is not pushed.
        if (!tag.isEmpty) open.push_back(tag.name);
    }
    // -1: a match was opened but the text ended before its end tag.
    return inside ? -1 : 0;
}

// Six bytes per input byte plus a terminating zero. An empty result on failure is told apart from
// an empty value by the caller.
std::string encoded(const std::string& value) {
    std::string buffer(value.size() * 6 + 1, '\0');
    if (!XML_Encode(value.c_str(), buffer.data(), (int)buffer.size())) return std::string();
    buffer.resize(strlen(buffer.c_str()));
    return buffer;
}

// `<Name .../>` as an open tag without the slash.
std::string openTagOf(const std::string& text, const TagSpan& empty) {
    // "<Torrent />" becomes "<Torrent>", and "<A x='1'/>" becomes "<A x='1'>".
    std::string tag = text.substr(empty.begin, empty.end - empty.begin - 1);
    while (!tag.empty() && isSpaceByte(tag.back()))
        tag.pop_back();
    tag.pop_back(); // the '/'
    while (!tag.empty() && isSpaceByte(tag.back()))
        tag.pop_back();
    return tag + ">";
}

// Puts `child` last inside the element: on a line of its own, indented one
// step deeper than the end tag, when the end tag starts its line.
void insertLast(std::string* text, const ElementSpan& parent, const std::string& child) {
    // An empty parent becomes open tag, child and end tag on the one line it had.
    if (parent.open.isEmpty) {
        const std::string opened = openTagOf(*text, parent.open);
        text->replace(parent.open.begin, parent.open.end - parent.open.begin,
                      opened + child + "</" + parent.open.name + ">");
        return;
    }
    size_t closeAt = parent.close.begin;
    // Finds the start of the line holding the parent's end tag.
    size_t lineStart = text->rfind('\n', closeAt == 0 ? 0 : closeAt - 1);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    const std::string indent = text->substr(lineStart, closeAt - lineStart);
    // If text precedes the end tag on its line, or it is on the first line, the child goes right
    // before the end tag with no new line.
    if (lineStart == 0 || indent.find_first_not_of(" \t") != std::string::npos) {
        text->insert(closeAt, child);
        return;
    }
    // A "\r" before the previous line's "\n" means the document uses CRLF, and the new line
    // follows suit.
    const bool crlf = lineStart >= 2 && (*text)[lineStart - 2] == '\r';
    // With "  </User>" the indent is two spaces, and "    <Torrent>v</Torrent>\n" is inserted
    // before that line.
    text->insert(lineStart, indent + "  " + child + (crlf ? "\r\n" : "\n"));
}

// Tries the element itself, then its section, then Application, taking the first one found.
int setOne(std::string* text, const SkinSetting& setting, std::string* error) {
    const std::string value = encoded(setting.value);
    // A non-empty value that encodes to nothing means XML_Encode failed.
    if (value.empty() != setting.value.empty()) {
        *error = "cannot escape the value of " + setting.section + "." + setting.name;
        return 0;
    }
    const std::string element = "<" + setting.name + ">" + value + "</" + setting.name + ">";
    ElementSpan span;
    int where = locate(*text, {"Application", setting.section, setting.name}, &span);
    // An existing element gets the value as its whole content: an empty one is expanded, and for
    // others everything between the tags, child elements and comments included, is replaced.
    if (where == 1 && span.open.isEmpty)
        text->replace(span.open.begin, span.open.end - span.open.begin,
                      openTagOf(*text, span.open) + value + "</" + span.open.name + ">");
    else if (where == 1)
        text->replace(span.open.end, span.close.begin - span.open.end, value);
    // A found element is done here; an unclosed one is an error.
    if (where != 0) {
        if (where < 0)
            *error = "settings.xml: the element Application." + setting.section + "." +
                     setting.name + " is not closed";
        return where > 0;
    }
    where = locate(*text, {"Application", setting.section}, &span);
    // A section found unclosed skips the Application lookup and ends in the error below.
    if (where == 1) {
        insertLast(text, span, element);
        return 1;
    }
    if (where == 0) where = locate(*text, {"Application"}, &span);
    if (where == 1) {
        insertLast(text, span,
                   "<" + setting.section + ">" + element + "</" + setting.section + ">");
        return 1;
    }
    *error = where == 0 ? "settings.xml has no Application element"
                        : "settings.xml: an element on the way to Application." + setting.section +
                              " is not closed";
    return 0;
}

// What the reader makes of the path: the decoded text, or 0 when absent.
int readBack(const std::string& text, const std::string& path, std::string* value) {
    XML* document = nullptr;
    XMLNode* node = nullptr;
    const char* raw = nullptr;
    // Each step runs only if the previous one succeeded, so found is 0 when any part of the lookup
    // fails.
    int found = XML_Create(&document) && XML_LoadString(document, text.c_str()) &&
                XML_FindPath(document, path.c_str(), &node) && XML_GetText(document, node, &raw);
    if (found) {
        // The buffer holds the raw text's length plus a terminating zero; an element with no text
        // reads back as "".
        std::string buffer(raw ? strlen(raw) + 1 : 1, '\0');
        found = !raw || XML_Decode(raw, buffer.data(), (int)buffer.size());
        value->assign(buffer.c_str());
    }
    XML_Delete(&document);
    return found;
}

} // namespace

int SettingsEdit_Parse(const std::string& argument, SkinSetting* setting, std::string* error) {
    const size_t equals = argument.find('=');
    const size_t dot = argument.find('.');
    // The first dot must come before the first '=': "User=a.b" is refused.
    if (equals == std::string::npos || dot == std::string::npos || dot > equals) {
        *error = "'--set " + argument + "' is not Section.Name=VALUE";
        return 0;
    }
    const std::string section = argument.substr(0, dot);
    setting->section.clear();
    // Any letter case of a known section is accepted and stored in its listed spelling.
    for (const char* known : Sections)
        if (sameName(section, known)) setting->section = known;
    if (setting->section.empty()) {
        *error =
            "'--set " + argument + "': the section must be User or Option, not '" + section + "'";
        return 0;
    }
    setting->name = argument.substr(dot + 1, equals - dot - 1);
    bool nameOk = !setting->name.empty();
    for (char c : setting->name)
        nameOk = nameOk && isNameByte(c);
    if (!nameOk) {
        *error = "'--set " + argument + "': a setting's name is letters, digits and '_'";
        return 0;
    }
    const std::string path = "Application." + setting->section + "." + setting->name;
    // The limit covers the whole dotted path, "Application." prefix included.
    if (path.size() >= SKIN_TEXT_SIZE) {
        *error = "'--set " + argument.substr(0, equals) + "': the name is too long";
        return 0;
    }
    setting->value = argument.substr(equals + 1);
    // The program reads a setting into a buffer of this size and takes a
    // longer one as empty.
    if (setting->value.size() >= SKIN_TEXT_SIZE) {
        *error = "'--set " + setting->section + "." + setting->name +
                 "': the value is longer than " + std::to_string(SKIN_TEXT_SIZE - 1) +
                 " bytes, the most the program reads";
        return 0;
    }
    // Bytes of 0x80 and above pass; only bytes below 0x20 and 0x7F are refused.
    for (unsigned char c : setting->value)
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "0x%02X", c);
            *error = "'--set " + setting->section + "." + setting->name +
                     "': the value holds the control byte " + hex + ", which cannot be written";
            return 0;
        }
    return 1;
}

int SettingsEdit_Apply(std::string* document, const std::vector<SkinSetting>& settings,
                       std::string* error) {
    // Each setting sees the edits of the ones before it, and *document changes only if all
    // succeed.
    std::string text = *document;
    for (const SkinSetting& setting : settings) {
        const std::string path = "Application." + setting.section + "." + setting.name;
        std::string seen;
        if (!setOne(&text, setting, error)) return 0;
        // The decoded read-back must equal the raw value, so an edit the reader would misread
        // fails the whole apply.
        if (!readBack(text, path, &seen) || seen != setting.value) {
            *error = "settings.xml: after setting " + path +
                     " the document does not read back the value (is it well formed?)";
            return 0;
        }
    }
    *document = std::move(text);
    return 1;
}
