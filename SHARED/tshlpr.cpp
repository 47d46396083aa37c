// Traffic-shape rules from the skin document: the configuration part walks
// Application.TrafficShape into the torrent's own shaper; the bindings part
// finds the torrent's entry under Objects by the file name of its metainfo
// source and hands the rule IDs to the torrent.
#include "SHARED/tshlpr.h"

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/torrent.h"
#include "BASE/trafshap.h"
#include "runtime/vela-core.h"
#include "runtime/xml.h"
#include "skin/skin.h"

namespace {

// TEXT_SIZE is the size of every text, name and attribute buffer in this file, so each holds up to
// 319 characters plus the terminator.
enum {
    TEXT_SIZE = 320,
    MAX_SOURCE_BINDINGS = 64, // HTTP sources bound in one torrent entry
    MAX_RULE_DEPTH = 64,      // nesting of rules; the document bounds it too
};

// Bundles the document and the target shaper so the mutually recursive rule readers pass a single
// pointer down the tree.
struct Reader {
    XML* Document;
    TrafficShape* Shaper;
};

// The decoded text of a node, empty when it has none.
void nodeText(XML* document, XMLNode* node, char* buffer, int size) {
    // The buffer is cleared first, so a node without text or a failed read gives the empty string
    // rather than stale contents.
    const char* raw = nullptr;
    buffer[0] = 0;
    if (XML_GetText(document, node, &raw) && raw) XML_Decode(raw, buffer, size);
}

// 1 with the decoded value when the attribute is present.
int attribute(XML* document, XMLNode* node, const char* name, char* buffer, int size) {
    // The raw value goes through a TEXT_SIZE buffer before decoding, and the output is cleared
    // first, so a missing attribute leaves callers an empty string as well as a 0 result.
    char raw[TEXT_SIZE];
    buffer[0] = 0;
    if (!XML_GetAttribute(document, node, name, raw, sizeof raw)) return 0;
    XML_Decode(raw, buffer, size);
    return 1;
}

// Returns "" instead of null so the name comparisons below can run on nodes whose name cannot be
// read.
const char* nodeName(XML* document, XMLNode* node) {
    const char* name = nullptr;
    if (!XML_GetName(document, node, &name) || !name) return "";
    return name;
}

// The first direct child with exactly this name.
XMLNode* childNamed(XML* document, XMLNode* parent, const char* name) {
    // Only direct children are searched, and the first match wins; a failed sibling step ends the
    // search with null, as if nothing matched.
    XMLNode* child = nullptr;
    if (!XML_FirstChild(document, parent, &child)) return nullptr;
    while (child) {
        if (String_Equal(nodeName(document, child), name)) return child;
        if (!XML_NextSibling(document, child, &child)) return nullptr;
    }
    return nullptr;
}

// Turns a failed step into null so the sibling loops in this file simply end.
XMLNode* nextSibling(XML* document, XMLNode* node) {
    XMLNode* next = nullptr;
    if (!XML_NextSibling(document, node, &next)) return nullptr;
    return next;
}

// The value starts at the default so it still holds if String_ToBool leaves it untouched, for
// example on empty text.
int boolText(XML* document, XMLNode* node, int defaultValue) {
    char text[TEXT_SIZE];
    nodeText(document, node, text, sizeof text);
    int value = defaultValue;
    String_ToBool(text, &value, defaultValue);
    return value;
}

// Switches the rule's flag when the attribute is there; an unreadable value
// counts as on.
void applyFlag(Reader* reader, XMLNode* node, const char* name, TrafficShapeRuleSet* set,
               int number, int (*setter)(TrafficShape*, TrafficShapeRuleSet*, int, int)) {
    // A missing attribute leaves the rule's flag as the shaper already has it; only a present one
    // calls the setter.
    char text[TEXT_SIZE];
    if (!attribute(reader->Document, node, name, text, sizeof text)) return;
    int value = 1;
    String_ToBool(text, &value, 1);
    setter(reader->Shaper, set, number, value);
}

// An absent attribute gives the default; a present one goes straight through String_ToInt whatever
// its text.
int64_t intAttribute(XML* document, XMLNode* node, const char* name, int64_t defaultValue) {
    char text[TEXT_SIZE];
    if (!attribute(document, node, name, text, sizeof text)) return defaultValue;
    return String_ToInt(text);
}

// Declared ahead because readChildRules and readRule call each other to descend the rule tree.
void readRule(Reader* reader, TrafficShapeRuleSet* set, XMLNode* node, int parent, int depth);

// A rule's children: its first child named "Rule" and every element after it.
void readChildRules(Reader* reader, TrafficShapeRuleSet* set, XMLNode* node, int number,
                    int depth) {
    // The walk starts at the first child named "Rule" but then takes every following sibling
    // whatever its name. readRule drops any of them without an ID, together with its subtree. Each
    // level adds one to the depth.
    for (XMLNode* child = childNamed(reader->Document, node, "Rule"); child;
         child = nextSibling(reader->Document, child))
        readRule(reader, set, child, number, depth + 1);
}

// Creates the set's root rule under the given ID and reports its number through *number. Bandwidth
// is in KB. PriorityMode is applied to the whole rule set, and only when it parses.
void readRoot(Reader* reader, TrafficShapeRuleSet* set, XMLNode* node, const char* id,
              int* number) {
    XML* document = reader->Document;
    TrafficShape_CreateRoot(reader->Shaper, set, id, number);
    char text[TEXT_SIZE];
    if (attribute(document, node, "Bandwidth", text, sizeof text))
        TrafficShape_SetRootBandwidthKB(reader->Shaper, set, *number, String_ToInt(text));
    int mode = 0;
    if (attribute(document, node, "PriorityMode", text, sizeof text) &&
        TrafficShape_ParsePriorityMode(text, &mode))
        TrafficShape_SetPriorityMode(reader->Shaper, set, mode);
}

// Called with parent 0 for the RuleRoot at depth 0, and with the parent's number for every nested
// rule. A node without an ID is skipped along with everything below it. Depths up to 64 are read;
// a rule at depth 65 is logged and dropped with its subtree.
void readRule(Reader* reader, TrafficShapeRuleSet* set, XMLNode* node, int parent, int depth) {
    XML* document = reader->Document;
    char id[TEXT_SIZE];
    if (!attribute(document, node, "ID", id, sizeof id)) return;
    if (depth > MAX_RULE_DEPTH) {
        Debug_Print("Traffic shape rules nest too deep [%s]\n", id);
        return;
    }
    int number = 0;
    if (parent == 0) {
        readRoot(reader, set, node, id, &number);
    } else {
        // When the shaper refuses the rule, its flags and children are skipped. Missing rates
        // default to 0 and a missing Priority to 5.
        if (!TrafficShape_AddRule(reader->Shaper, set, id, parent, &number)) return;
        TrafficShape_SetCeilingRate(reader->Shaper, set, number,
                                    intAttribute(document, node, "CeilingRate", 0));
        TrafficShape_SetAssuredRate(reader->Shaper, set, number,
                                    intAttribute(document, node, "AssuredRate", 0));
        TrafficShape_SetPriority(reader->Shaper, set, number,
                                 intAttribute(document, node, "Priority", 5));
    }
    // readRoot ignores TrafficShape_CreateRoot's result, so a number still 0 here is what marks a
    // root that was not created; nothing can hang under it.
    if (number == 0) return;
    applyFlag(reader, node, "AllowBorrow", set, number, TrafficShape_SetAllowBorrow);
    applyFlag(reader, node, "Regulated", set, number, TrafficShape_SetRegulated);
    // Children are read after this rule's own settings, so the parent number they receive already
    // names a complete rule.
    readChildRules(reader, set, node, number, depth);
}

// A set without an ID is still added, with an empty ID. Rates are applied only after the whole
// tree under RuleRoot has been read, and only when a RuleRoot exists. A TimeSpan missing StartTime
// or EndTime passes that time as an empty string.
void readRuleSet(Reader* reader, XMLNode* node) {
    XML* document = reader->Document;
    char id[TEXT_SIZE];
    attribute(document, node, "ID", id, sizeof id);
    TrafficShapeRuleSet* set = nullptr;
    if (!TrafficShape_AddRuleSet(reader->Shaper, id, &set)) return;
    if (XMLNode* root = childNamed(document, node, "RuleRoot")) {
        readRule(reader, set, root, 0, 0);
        TrafficShape_ApplyRates(reader->Shaper, set);
    }
    if (XMLNode* span = childNamed(document, node, "TimeSpan")) {
        char start[TEXT_SIZE] = "", end[TEXT_SIZE] = "";
        if (XMLNode* found = childNamed(document, span, "StartTime"))
            nodeText(document, found, start, sizeof start);
        if (XMLNode* found = childNamed(document, span, "EndTime"))
            nodeText(document, found, end, sizeof end);
        TrafficShape_SetRuleSetTimes(reader->Shaper, set, start, end);
    }
    if (XMLNode* found = childNamed(document, node, "Direction")) {
        char text[TEXT_SIZE];
        nodeText(document, found, text, sizeof text);
        int direction = 0;
        if (TrafficShape_ParseDirection(text, &direction))
            TrafficShape_SetRuleSetDirection(reader->Shaper, set, direction);
    }
}

// Existing rule sets are cleared only when Rules has at least one child, so an empty Rules element
// keeps the old rules. Children not named exactly "RuleSet" are ignored.
void readRules(Reader* reader, XMLNode* rules) {
    XMLNode* child = nullptr;
    if (!XML_FirstChild(reader->Document, rules, &child) || !child) return;
    TrafficShape_ClearRules(reader->Shaper);
    for (; child; child = nextSibling(reader->Document, child))
        if (String_Equal(nodeName(reader->Document, child), "RuleSet")) readRuleSet(reader, child);
}

// Setting names are matched case-insensitively, unlike the exact element names inside Rules.
// Boolean switches default to off, except AllowAssuredBorrow, which defaults to on.
void readSetting(Reader* reader, XMLNode* node) {
    XML* document = reader->Document;
    TrafficShape* shaper = reader->Shaper;
    const char* name = nodeName(document, node);
    char text[TEXT_SIZE];
    if (String_EqualNoCase(name, "Enabled")) {
        TrafficShape_SetEnabled(shaper, boolText(document, node, 0));
    } else if (String_EqualNoCase(name, "Logging")) {
        TrafficShape_SetLogging(shaper, boolText(document, node, 0));
    } else if (String_EqualNoCase(name, "Verbose")) {
        TrafficShape_SetVerbose(shaper, boolText(document, node, 0));
    } else if (String_EqualNoCase(name, "AllowAssuredBorrow")) {
        TrafficShape_SetAllowAssuredBorrow(shaper, boolText(document, node, 1));
    } else if (String_EqualNoCase(name, "StatusInterval")) {
        nodeText(document, node, text, sizeof text);
        TrafficShape_SetStatusInterval(shaper, String_ToFloat(text));
    } else if (String_EqualNoCase(name, "Rules")) {
        readRules(reader, node);
    } else {
        Debug_Print("Unknown config traffic shape function [%s]\n", name);
    }
}

// Returns 0 and changes nothing when configPath has no children. Every child is read as a setting,
// so the Objects element that bind reads under the same path is logged here as unknown. The end of
// period and the status print run after the lock is released.
int configure(TrafficShape* shaper, XML* document, const char* configPath) {
    XMLNode* child = nullptr;
    if (!XML_FindPathChildren(document, configPath, &child) || !child) return 0;
    Reader reader = {document, shaper};
    TrafficShape_Lock(shaper);
    for (; child; child = nextSibling(document, child))
        readSetting(&reader, child);
    TrafficShape_Unlock(shaper);
    TrafficShape_EndPeriod(shaper);
    TrafficShape_PrintStatus(shaper);
    Debug_Print("Successfully parsed traffic shape rules\n");
    return 1;
}

// ---- Bindings ----

struct SourceBinding {
    // Rule is the rule ID taken from the binding's text; Key is its ID attribute, or the rule ID
    // when that attribute is absent.
    char Rule[TEXT_SIZE];
    char Key[TEXT_SIZE];
};

// PeerRule holds the last Peer binding read; only the first SourceCount entries of Sources are in
// use.
struct Bindings {
    char PeerRule[TEXT_SIZE];
    SourceBinding Sources[MAX_SOURCE_BINDINGS];
    int SourceCount;
};

// A later binding of the same rule replaces the earlier one's key.
void addSourceBinding(Bindings* bindings, const char* rule, const char* key) {
    // Rules match without regard to case, so binding "Web" and then "web" leaves one entry
    // carrying the second key. Once 64 distinct rules are stored, further new ones are logged and
    // dropped.
    for (int i = 0; i < bindings->SourceCount; i++) {
        if (!String_EqualNoCase(bindings->Sources[i].Rule, rule)) continue;
        String_Copy(bindings->Sources[i].Key, key, TEXT_SIZE);
        return;
    }
    if (bindings->SourceCount == MAX_SOURCE_BINDINGS) {
        Debug_Print("Too many reliable source bindings, [%s] ignored\n", rule);
        return;
    }
    SourceBinding* entry = &bindings->Sources[bindings->SourceCount++];
    String_Copy(entry->Rule, rule, TEXT_SIZE);
    String_Copy(entry->Key, key, TEXT_SIZE);
}

// Type is compared exactly, and a missing Type counts as "Peer". Any other type is ignored. A
// later Peer binding overwrites an earlier one.
void readBinding(XML* document, XMLNode* node, Bindings* bindings) {
    char rule[TEXT_SIZE], type[TEXT_SIZE];
    nodeText(document, node, rule, sizeof rule);
    if (!attribute(document, node, "Type", type, sizeof type)) String_Copy(type, "Peer", TEXT_SIZE);
    if (String_Equal(type, "Peer")) {
        String_Copy(bindings->PeerRule, rule, TEXT_SIZE);
    } else if (String_Equal(type, "ReliableSource")) {
        char key[TEXT_SIZE];
        if (!attribute(document, node, "ID", key, sizeof key)) String_Copy(key, rule, TEXT_SIZE);
        addSourceBinding(bindings, rule, key);
    }
}

// 1 when the entry describes the torrent named `name`; its bindings are read.
int readEntry(XML* document, XMLNode* entry, const char* name, Bindings* bindings) {
    // An entry without a MetaFile never matches. The name comparison ignores case. Bindings are
    // read from the first TrafficShapeRule child and from every sibling after it, whatever its
    // name.
    XMLNode* metaFile = childNamed(document, entry, "MetaFile");
    if (!metaFile) return 0;
    char text[TEXT_SIZE];
    nodeText(document, metaFile, text, sizeof text);
    if (!String_EqualNoCase(text, name)) return 0;
    for (XMLNode* binding = childNamed(document, entry, "TrafficShapeRule"); binding;
         binding = nextSibling(document, binding))
        readBinding(document, binding, bindings);
    return 1;
}

// The last component of the torrent's source, after "/", "\" or ":".
int sourceName(Base* base, char* name, int size) {
    char source[CONTENT_TEXT_SIZE];
    int kind = 0;
    Content* content = Base_GetContent(base);
    if (!content || !Content_GetSource(content, &kind, source, sizeof source)) return 0;
    const char* start = source;
    for (const char* at = source; *at; at++)
        if (*at == '/' || *at == '\\' || *at == ':') start = at + 1;
    String_Copy(name, start, size);
    return name[0] != 0;
}

// Bindings takes about 41 KB (64 pairs of 320-byte texts), which is why it is allocated. The
// search stops at the first matching entry. The IDs are handed to the torrent after the lock is
// released. The function returns 1 even when no entry matches.
int bind(Base* base, TrafficShape* shaper, XML* document, const char* bindingsPath) {
    char name[TEXT_SIZE];
    if (!sourceName(base, name, sizeof name)) {
        Debug_Print("Content does not contain source\n");
        return 0;
    }
    auto* bindings = MEMORY_NEW(Bindings);
    int matched = 0;
    TrafficShape_Lock(shaper);
    XMLNode* entry = nullptr;
    if (XML_FindPathChildren(document, bindingsPath, &entry))
        for (; entry && !matched; entry = nextSibling(document, entry))
            matched = readEntry(document, entry, name, bindings);
    TrafficShape_Unlock(shaper);
    if (matched) {
        // The peer rule is set whenever an entry matched, even if that entry had no Peer binding;
        // it serves as both key and rule.
        Base_SetShapeID(base, BASE_PART_SWARM, bindings->PeerRule, bindings->PeerRule);
        for (int i = 0; i < bindings->SourceCount; i++)
            Base_SetShapeID(base, BASE_PART_WEB, bindings->Sources[i].Key,
                            bindings->Sources[i].Rule);
    }
    MEMORY_FREE(bindings, sizeof(Bindings));
    return 1;
}

} // namespace

// The shaper is created before anything is read. When it is missing or the configuration is
// absent, the bindings are not read and 0 is returned; otherwise bind's result is returned.
int ShapeRules_Configure(Base* base, XML* document, const char* configPath,
                         const char* bindingsPath) {
    CHECK_POINTER(base);
    CHECK_POINTER(document);
    CHECK_POINTER(configPath);
    CHECK_POINTER(bindingsPath);
    Base_CreateTrafficShape(base);
    TrafficShape* shaper = Base_GetTrafficShape(base);
    if (!shaper || !configure(shaper, document, configPath)) return 0;
    return bind(base, shaper, document, bindingsPath);
}

// A document that does not parse and one without a configuration log the same message and both
// give 0.
int ShapeRules_Load(Skin* skin, Manager* manager, Base* base) {
    CHECK_POINTER(skin);
    CHECK_POINTER(base);
    (void)manager; // the rules go into the torrent's own shaper
    uint8_t* text = nullptr;
    int64_t size = 0;
    if (!Skin_LoadFile(skin, "settings.xml", &text, &size)) return 0;
    XML* document = nullptr;
    XML_Create(&document);
    int result = 0;
    if (!XML_LoadString(document, (const char*)text)) {
        Debug_Print("No traffic shape rules detected\n");
    } else {
        result = ShapeRules_Configure(base, document, "Application.TrafficShape",
                                      "Application.TrafficShape.Objects");
        if (result != 1) Debug_Print("No traffic shape rules detected\n");
    }
    // The loaded text and the XML document are released on every path after Skin_LoadFile
    // succeeds.
    MEMORY_FREE(text, size + 1);
    XML_Delete(&document);
    return result;
}
