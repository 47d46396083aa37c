/*
 * Tests the runtime XML library through its C interface, covering the full path text takes through
 * it. Text is parsed from strings and files into a node tree, searched by name, dotted path and
 * depth, and read through attributes and decoded texts. Texts are encoded before writing, and the
 * tree is written back within a size estimate. XMLTest creates one document per test and deletes
 * it afterwards, and its helpers wrap the usual call sequences so most tests read as tables of
 * inputs and expected results. Each load replaces the document's previous tree, so table-driven
 * tests reuse one document across cases. LogCapture lets tests count printed diagnostics, and
 * XMLFileTest adds a per-process temporary folder that is removed on teardown.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/vela-core.h"
#include "runtime/xml.h"
#include "tests/support/log_capture.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

class XMLTest : public testing::Test {
  protected:
    // An ASSERT inside SetUp stops the test when creation fails, so no test body runs with a null
    // document.
    void SetUp() override { ASSERT_EQ(XML_Create(&doc), 1); }
    void TearDown() override {
        // The document's address is passed so the call can null the fixture's pointer, which the
        // next line checks.
        XML_Delete(&doc);
        EXPECT_EQ(doc, nullptr);
    }

    // The raw text of the node at a dotted path, or "<none>" when the path
    // finds nothing.
    std::string textAt(const char* path) {
        XMLNode* node = nullptr;
        if (!XML_FindPath(doc, path, &node)) return "<none>";
        const char* text = nullptr;
        XML_GetText(doc, node, &text);
        // "<null>" marks a node that was found but whose text pointer stayed null, which keeps it
        // apart from a path that found nothing.
        return text ? text : "<null>";
    }
    XMLNode* find(const char* name) {
        XMLNode* node = nullptr;
        // Searches the whole tree from the root without skipping, and fails the test with the
        // sought name when nothing matches, returning null in that case.
        EXPECT_EQ(XML_Find(doc, name, XML_ANY_DEPTH, 0, nullptr, &node), 1) << name;
        return node;
    }
    std::string written() {
        // The length starts at -1 so a write that never reports a length cannot pass the strlen
        // comparison below.
        int size = 0, length = -1;
        EXPECT_EQ(XML_EstimateSize(doc, &size), 1);
        // The buffer gets exactly the estimated size, so the later EXPECT_LT proves the estimate
        // leaves room for the terminator.
        std::vector<char> buffer(size);
        EXPECT_EQ(XML_Write(doc, buffer.data(), size, &length), 1);
        EXPECT_EQ(length, (int)strlen(buffer.data()));
        EXPECT_LT(length, size) << "the estimate bounds the output";
        return buffer.data();
    }
    // Without a parent, the tests show the node going under the existing root (C under Root) or,
    // when 'after' is given, right after that sibling (Flag after Inner).
    XMLNode* add(XMLNode* parent, XMLNode* after, const char* name, const char* text = nullptr) {
        XMLNode* node = nullptr;
        EXPECT_EQ(XML_AddElement(doc, parent, after, name, &node), 1);
        // Text is set only when given, so textless elements stay empty and the writer can emit
        // them as short empty tags.
        if (text) XML_SetText(doc, node, text);
        return node;
    }
    // The instruction, Outer with Inner (text 42) and an empty Flag.
    void buildSample() {
        XMLNode* xml = add(nullptr, nullptr, "xml");
        // The kind is changed after creation and the attribute string is stored raw, which the
        // writer prints as <?xml version="1.0"?>.
        XML_SetKind(doc, xml, XMLNODE_INSTRUCTION);
        XML_SetAttributes(doc, xml, "version=\"1.0\"");
        XMLNode* outer = add(nullptr, nullptr, "Outer");
        XMLNode* inner = add(outer, nullptr, "Inner", "42");
        // A null parent together with after=inner makes Flag Inner's following sibling inside
        // Outer, as the exact output of WritesTheSampleDocumentExactly shows.
        add(nullptr, inner, "Flag");
    }

    // Owned by the fixture: created in SetUp and released in TearDown.
    XML* doc = nullptr;
};

// Port appears under two different parents, so the path cases can tell which parent a lookup went
// through.
const char* Application = "<?xml version=\"1.0\"?>\n"
                          "<Application>\n"
                          "  <User><Torrent>a.torrent</Torrent><Port>6881</Port></User>\n"
                          "  <Option><Port>99</Port></Option>\n"
                          "</Application>\n";

} // namespace

// ---- Reading ------------------------------------------------------------------------

TEST_F(XMLTest, FindsTextsByDottedPaths) {
    // The cases show several reading rules. Names match regardless of case, and surrounding
    // whitespace is trimmed from texts. CDATA and <br> stay raw in the text, comments are skipped,
    // and a namespace prefix is not part of the searched name.
    const struct {
        const char* document;
        const char* path;
        const char* text; // "<none>" when the path finds nothing
    } cases[] = {
        {Application, "application.user.torrent", "a.torrent"},
        {Application, "Application.Option.Port", "99"},
        {Application, "Application.User.Port", "6881"},
        {Application, "Application.Torrent", "<none>"}, // two levels down
        {"<A><B>1</B></A><C><B>2</B></C>", "A.B", "1"},
        {"<A><X/></A><C><B>2</B></C>", "A.B", "<none>"}, // not from a sibling of A
        {"<A><A>inner</A></A>", "A.A", "inner"},
        {Application, "Application.User.Missing", "<none>"},
        {"  <Name>  hello world  </Name>", "Name", "hello world"},
        {"<A><![CDATA[<x> & </y>]]></A>", "A", "<![CDATA[<x> & </y>]]>"},
        {"<A>line<br>two</A>", "A", "line<br>two"},
        {"<!-- a > b --><Root>x</Root>", "Root", "x"},
        {"<A>x<B<C>y</C></A>", "A.C", "y"}, // an abandoned tag is skipped
        {"<A>x<B<C>y</C></A>", "A", "x<B"},
        {"<A></B>t</A>", "A.B", "t"}, // an unmatched end tag opens an element
        {"<A><Flag/>after<B>b</B></A>", "A.Flag", "after"},
        {"<a:Item>v</a:Item>", "Item", "v"},
        {"just text, no tags", "just", "<none>"},
        {"", "A", "<none>"},
    };
    for (const auto& c : cases) {
        // Each case loads into the same document, relying on every load replacing the tree left by
        // the case before.
        ASSERT_EQ(XML_LoadString(doc, c.document), 1);
        EXPECT_EQ(textAt(c.path), c.text) << c.document << " / " << c.path;
    }
}

TEST_F(XMLTest, SplitsTagsIntoKindPrefixNameAndAttributes) {
    const struct {
        const char* document;
        const char* find;
        int kind;
        const char* prefix; // "" for none
        const char* name;
        const char* attributes; // "" for none
        bool hasChildren;
    } cases[] = {
        {"<Item Size=\"20\" Align=\"Left\"/><Next/>", "Item", XMLNODE_ELEMENT, "", "Item",
         "Size=\"20\" Align=\"Left\"", false},
        {"<Flag/><Next/>", "Flag", XMLNODE_ELEMENT, "", "Flag", "", false},
        {"<Flag /><Next/>", "Flag", XMLNODE_ELEMENT, "", "Flag", "", false},
        {"<a:Item>x</a:Item>", "Item", XMLNODE_ELEMENT, "a", "Item", "", false},
        {"<?xml version=\"1.0\" ?><R/>", "xml", XMLNODE_INSTRUCTION, "", "xml", "version=\"1.0\"",
         true},
        {"<?xml?><R/>", "xml", XMLNODE_INSTRUCTION, "", "xml", "", true},
        {"<!DOCTYPE html><R/>", "DOCTYPE", XMLNODE_DECLARATION, "", "DOCTYPE", "html", true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(XML_LoadString(doc, c.document), 1);
        // The instruction and DOCTYPE rows expect children because the R element that follows them
        // nests beneath them.
        XMLNode* node = find(c.find);
        ASSERT_NE(node, nullptr) << c.document;
        const char *prefix, *name, *attributes, *text;
        int kind = 0;
        ASSERT_EQ(XML_GetNode(doc, node, &prefix, &name, &attributes, &text), 1);
        XML_GetKind(doc, node, &kind);
        EXPECT_EQ(kind, c.kind) << c.document;
        // A null prefix or attribute string is mapped to "", so the table's "" accepts either null
        // or empty.
        EXPECT_STREQ(prefix ? prefix : "", c.prefix) << c.document;
        EXPECT_STREQ(name, c.name) << c.document;
        EXPECT_STREQ(attributes ? attributes : "", c.attributes) << c.document;
        XMLNode* child = nullptr;
        // A return of 1 from XML_FirstChild is compared with the table's hasChildren flag.
        EXPECT_EQ(XML_FirstChild(doc, node, &child) == 1, c.hasChildren) << c.document;
    }
}

TEST_F(XMLTest, SearchPrefersShallowMatchesAndSeesThroughInstructions) {
    ASSERT_EQ(XML_LoadString(doc, "<?xml?><R><A><K>deep</K></A><K>shallow</K><K>second</K></R>"),
              1);
    XMLNode *found = nullptr, *a = find("A");
    const char* text = nullptr;
    // The lowercase "k" still matches K. At any depth, the shallower K directly under R wins over
    // the deeper one inside A, even though A comes first in the text.
    ASSERT_EQ(XML_FindChild(doc, find("R"), "k", XML_ANY_DEPTH, &found), 1);
    XML_GetText(doc, found, &text);
    EXPECT_STREQ(text, "shallow");
    // Skipping the start node moves on to the next sibling of that name.
    ASSERT_EQ(XML_Find(doc, "K", 0, 1, found, &found), 1);
    XML_GetText(doc, found, &text);
    EXPECT_STREQ(text, "second");
    // Depth 0 limits the search to A's direct children.
    ASSERT_EQ(XML_FindChild(doc, a, "K", 0, &found), 1);
    XML_GetText(doc, found, &text);
    EXPECT_STREQ(text, "deep");
    // The deep K has no children, so a search below it finds nothing.
    EXPECT_EQ(XML_FindChild(doc, found, "K", XML_ANY_DEPTH, &found), 0) << "no children";
    // From the root: the instruction's children stand at depth 0, R's at 1.
    EXPECT_EQ(XML_Find(doc, "K", 0, 0, nullptr, &found), 0);
    EXPECT_EQ(XML_Find(doc, "K", 1, 0, nullptr, &found), 1);

    XMLNode* first = nullptr;
    // XML_FindPathChildren yields the first child of the node the path reaches, here A, the first
    // child of R.
    ASSERT_EQ(XML_FindPathChildren(doc, "R", &first), 1);
    const char* name = nullptr;
    XML_GetName(doc, first, &name);
    EXPECT_STREQ(name, "A");
    EXPECT_EQ(XML_FindPathChildren(doc, "R.K", &first), 0) << "K has no children";
    XMLNode* next = nullptr;
    // Siblings follow text order, so the sibling after A is the first K, "shallow".
    ASSERT_EQ(XML_NextSibling(doc, first, &next), 1);
    XML_GetText(doc, next, &text);
    EXPECT_STREQ(text, "shallow");

    // Among matches at one depth in different lists, the one seen last wins.
    ASSERT_EQ(XML_LoadString(doc, "<R><A><K>1</K></A><B><K>2</K></B></R>"), 1);
    // Both K elements sit at depth 1, one under A and one under B, and the one under B is the one
    // returned.
    ASSERT_EQ(XML_FindChild(doc, find("R"), "K", XML_ANY_DEPTH, &found), 1);
    XML_GetText(doc, found, &text);
    EXPECT_STREQ(text, "2");
}

TEST_F(XMLTest, ReadsAttributesByWholeName) {
    const struct {
        const char* tag;
        const char* name;
        const char* value; // null when the attribute is not found
    } cases[] = {
        {"<I Size=\"20\" Align=\"Left\"/>", "align", "Left"},
        {"<I Text=\"two words\" Width=5 >", "Text", "two words"},
        {"<I Text=\"two words\" Width=5 >", "Width", "5"},
        {"<I Bandwidth=\"9\" ID=\"7\"/>", "ID", "7"},
        {"<I Bandwidth=\"9\"/>", "ID", nullptr},
        {"<I FontSize=\"9\" Size=\"3\"/>", "Size", "3"},
        {"<I FontSize=\"9\"/>", "Size", nullptr},
        {"<I Title=\"x ID=5\" ID=\"7\"/>", "ID", "7"},
        {"<I Path=\"C:\\a\\\"b\"/>", "Path", "C:\\a\\\"b"},
        {"<I Name='single quoted'/>", "Name", "single quoted"},
        {"<I Width = 5/>", "Width", "5"},
        {"<I selected ID=\"3\"/>", "ID", "3"},
        {"<I selected ID=\"3\"/>", "selected", nullptr},
        {"<I/>", "ID", nullptr},
    };
    // Each case reloads the single-tag document. The buffer is seeded with "stale" so a miss shows
    // the value cleared to "".
    for (const auto& c : cases) {
        ASSERT_EQ(XML_LoadString(doc, c.tag), 1);
        char value[64] = "stale";
        // The cases show that a name matches only as a whole attribute name and regardless of
        // case. ID is not found inside Bandwidth, Size is not found inside FontSize, and nothing
        // is matched inside a quoted value. Unquoted values end at whitespace, spaces around '='
        // are allowed, and a valueless "selected" counts as not found.
        int found = XML_GetAttribute(doc, find("I"), c.name, value, sizeof value);
        // The int result is compared with whether the table expects a value.
        EXPECT_EQ(found, c.value != nullptr) << c.tag << " / " << c.name;
        EXPECT_STREQ(value, c.value ? c.value : "") << c.tag << " / " << c.name;
    }
}

TEST_F(XMLTest, AttributeTooLongForTheBufferIsReportedNotPassedAsWhole) {
    LogCapture log(LogCapture::KeepOutputs);
    ASSERT_EQ(XML_LoadString(doc, "<I Align=\"Left\"/>"), 1);
    char value[4];
    // Four bytes hold three characters plus the terminator, while "Left" needs five. The call
    // therefore returns 0, leaves the truncated "Lef" and logs exactly once.
    EXPECT_EQ(XML_GetAttribute(doc, find("I"), "Align", value, sizeof value), 0);
    EXPECT_STREQ(value, "Lef");
    EXPECT_EQ(log.printsWith("Attribute value too long"), 1);
    char exact[5];
    // A five-byte buffer is an exact fit, so the full value comes back with a return of 1.
    EXPECT_EQ(XML_GetAttribute(doc, find("I"), "Align", exact, sizeof exact), 1);
    EXPECT_STREQ(exact, "Left");
}

// ---- Bounds -------------------------------------------------------------------------

std::string repeat(const std::string& piece, int times) {
    // Concatenates the piece the given number of times; the result is empty when times is zero or
    // less.
    std::string text;
    for (int i = 0; i < times; i++)
        text += piece;
    return text;
}

TEST_F(XMLTest, RefusesDocumentsNestedTooDeep) {
    // Each input overflows the nesting limit in a different way. The first two simply open too
    // many elements. The third opens 1 + 2 × 2500 = 5001 levels, because each unmatched end tag
    // opens an element. The fourth nests 5000 instructions, one inside the other.
    const std::string bombs[] = {
        repeat("<a>", 100000), repeat("<a>", XML_MAX_DEPTH + 1),
        "<a>" + repeat("</b></c>", 2500), // unmatched end tags open elements too
        repeat("<?pi?>", 5000),           // each instruction holds the rest
    };
    for (const std::string& bomb : bombs) {
        LogCapture log(LogCapture::KeepOutputs);
        // Only the first 20 characters are printed, to keep a failure message readable.
        EXPECT_EQ(XML_LoadString(doc, bomb.c_str()), 0) << bomb.substr(0, 20);
        EXPECT_EQ(log.printsWith("XML nesting deeper than 256 levels - refused"), 1);
        // A refused load leaves an empty tree: no path finds anything and the writer produces an
        // empty string.
        EXPECT_EQ(textAt("a"), "<none>") << "a refused document leaves nothing";
        EXPECT_EQ(written(), "");
    }
    // The deepest document allowed still loads, closed or not.
    ASSERT_EQ(XML_LoadString(doc, repeat("<a>", XML_MAX_DEPTH).c_str()), 1);
    // Closing every level and then adding b checks that the parser unwinds from the deepest level
    // and carries on at the top.
    ASSERT_EQ(XML_LoadString(doc, (repeat("<a>", XML_MAX_DEPTH) + "x" +
                                   repeat("</a>", XML_MAX_DEPTH) + "<b>y</b>")
                                      .c_str()),
              1);
    EXPECT_EQ(textAt("b"), "y");
}

TEST_F(XMLTest, RefusesDocumentsWithTooManyNodes) {
    LogCapture log(LogCapture::KeepOutputs);
    // XML_MAX_NODES + 1 self-closing elements, one over the limit.
    std::string many = repeat("<a/>", XML_MAX_NODES + 1);
    EXPECT_EQ(XML_LoadString(doc, many.c_str()), 0);
    EXPECT_EQ(log.printsWith("XML document has more than 1000000 nodes - refused"), 1);
    EXPECT_EQ(textAt("a"), "<none>");
    // Dropping one "<a/>" (4 characters) leaves exactly XML_MAX_NODES elements, and that document
    // loads, so the limit itself is allowed.
    many.resize(many.size() - 4);
    EXPECT_EQ(XML_LoadString(doc, many.c_str()), 1);
}

// Arbitrary markup: whatever tree comes out can be walked, decoded and
// written within its estimate (the sanitizer build watches every byte).
TEST_F(XMLTest, AnyInputGivesAUsableTree) {
    // Repeated characters in the alphabet make those characters more likely to be drawn.
    const char alphabet[] = "<<>>//?!?!--==\"\"'' \tab:[]&;#x";
    const char* words[] = {"<![CDATA[", "]]>", "<!--", "-->", "<br>", "&amp;", "&#65;", "<?xml"};
    // A fixed seed makes every round, and any failing input, reproducible.
    std::mt19937 random(20260412);
    for (int round = 0; round < 3000; round++) {
        std::string text;
        // The target length is 0 to 119 characters; a multi-character word can push the text past
        // it.
        int length = (int)(random() % 120);
        while ((int)text.size() < length)
            text += random() % 8 ? std::string(1, alphabet[random() % (sizeof alphabet - 1)])
                                 : std::string(words[random() % 8]);
        // Any such text must load; only the size and depth limits refuse a document.
        ASSERT_EQ(XML_LoadString(doc, text.c_str()), 1) << text;
        std::string first = written();
        XMLNode* node = nullptr;
        // Visits every element named a: the first search starts at the root, and each later one
        // skips the previous match.
        for (int found = XML_Find(doc, "a", XML_ANY_DEPTH, 0, nullptr, &node); found;
             found = XML_Find(doc, "a", XML_ANY_DEPTH, 1, node, &node)) {
            const char* raw = nullptr;
            char value[16];
            XML_GetText(doc, node, &raw);
            // Decoding into 16 bytes may truncate; the result is ignored because only memory
            // access under the sanitizer matters here.
            if (raw) XML_Decode(raw, value, sizeof value);
            XML_GetAttribute(doc, node, "b", value, sizeof value);
        }
        XML_FindPath(doc, "a.b.a", &node);
        // The writer's own output must load again and write within its estimate.
        ASSERT_EQ(XML_LoadString(doc, first.c_str()), 1) << first;
        written();
    }
}

// ---- Texts --------------------------------------------------------------------------

TEST(XMLDecode, DecodesEntitiesReferencesLineBreaksAndCData) {
    // Named entities match regardless of case (&LT;, &Gt;), and &nbsp; becomes a space. <br> in
    // either case becomes a newline, and CDATA is unwrapped, even when left open. CR and LF bytes
    // are dropped. &#321; is expected to give 'A' like &#65;, while the four-digit &#1234; stays
    // literal and is logged. Every unknown reference is kept as written and logged once.
    const struct {
        const char* raw;
        const char* decoded;
        int unknown; // "Unknown escape character" messages
    } cases[] = {
        {"Tom &amp; Jerry&#33;&copy;", "Tom & Jerry!\xA9", 0},
        {"x&#9;y", "x\ty", 0},
        {"&#65;&#321;", "AA", 0},
        {"&LT;&Gt;&quot;&apos;&nbsp;.", "<>\"' .", 0},
        {"line1<br>line2<BR>", "line1\nline2\n", 0},
        {"<![CDATA[<b>&amp;</b>]]>!", "<b>&amp;</b>!", 0},
        {"<![CDATA[open", "open", 0},
        {"a\r\nb\n", "ab", 0},
        {"a&b", "a&b", 1},
        {"&#1234;", "&#1234;", 1},
        {"x<y", "x<y", 1},
        {"&x65;", "&x65;", 1},
    };
    for (const auto& c : cases) {
        LogCapture log(LogCapture::KeepOutputs);
        char buffer[64];
        EXPECT_EQ(XML_Decode(c.raw, buffer, sizeof buffer), 1) << c.raw;
        EXPECT_STREQ(buffer, c.decoded) << c.raw;
        EXPECT_EQ(log.printsWith("Unknown escape character"), c.unknown) << c.raw;
    }
    // The message quotes the '&' and the next three positions, padded with spaces where the text
    // ends.
    LogCapture log(LogCapture::KeepOutputs);
    char buffer[16];
    XML_Decode("a&b", buffer, sizeof buffer);
    EXPECT_EQ(log.printsWith("Unknown escape character (&)[b  ]"), 1);
}

TEST(XMLDecode, AmpersandEndingTheTextStaysWithinIt) {
    // What follows the terminator must never be taken for the rest of a reference.
    const char raw[] = "x&\0"
                       "65;tail";
    LogCapture log(LogCapture::KeepOutputs);
    char buffer[16];
    EXPECT_EQ(XML_Decode(raw, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "x&");
    // The three blanks show that nothing after the terminator was read.
    EXPECT_EQ(log.printsWith("Unknown escape character (&)[   ]"), 1);
}

TEST(XMLDecode, ReportsWhetherTheWholeTextFitted) {
    const struct {
        const char* raw;
        int result;
        const char* decoded;
    } cases[] = {
        {"ab", 1, "ab"},       {"abc", 1, "abc"},      {"abcd", 0, "abc"},
        {"a&amp;b", 1, "a&b"}, {"ab&amp;c", 0, "ab&"}, {"<![CDATA[abcd]]>", 0, "abc"},
    };
    for (const auto& c : cases) {
        char buffer[4];
        EXPECT_EQ(XML_Decode(c.raw, buffer, sizeof buffer), c.result) << c.raw;
        EXPECT_STREQ(buffer, c.decoded) << c.raw;
    }
}

TEST(XMLEncode, EscapesSoThatTheTextDecodesBackToItself) {
    const struct {
        const char* plain;
        const char* encoded;
    } cases[] = {
        {"Tom & Jerry <3> \"x\" 'y'", "Tom &amp; Jerry &lt;3&gt; &quot;x&quot; &apos;y&apos;"},
        {"  two  ", "&#32;&#32;two&#32;&#32;"},
        {"a\nb\tc\r", "a&#10;b&#9;c&#13;"},
        {"caf\xE9", "caf\xE9"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char encoded[128], decoded[128];
        ASSERT_EQ(XML_Encode(c.plain, encoded, sizeof encoded), 1);
        EXPECT_STREQ(encoded, c.encoded);
        ASSERT_EQ(XML_Decode(encoded, decoded, sizeof decoded), 1);
        EXPECT_STREQ(decoded, c.plain);
    }
    char small[8] = "stale";
    // "a&amp;b" is 7 characters plus a terminator, 8 bytes in all. With 7 bytes the call fails and
    // leaves an empty string rather than a partial one.
    EXPECT_EQ(XML_Encode("a&b", small, 7), 0) << "a&amp;b needs 8 bytes";
    EXPECT_STREQ(small, "");
}

// ---- Writing ------------------------------------------------------------------------

TEST_F(XMLTest, WritesTheSampleDocumentExactly) {
    buildSample();
    // The defaults are an indent of four spaces and short empty tags with a space before "/>".
    EXPECT_EQ(written(), "<?xml version=\"1.0\"?>\n"
                         "<Outer>\n"
                         "    <Inner>42</Inner>\n"
                         "    <Flag />\n"
                         "</Outer>\n");
    const struct {
        int indent, shortEmpty;
        const char* expected;
    } variants[] = {
        {0, 1, "<?xml version=\"1.0\"?>\n<Outer>\n<Inner>42</Inner>\n<Flag />\n</Outer>\n"},
        {2, 0,
         "<?xml version=\"1.0\"?>\n<Outer>\n  <Inner>42</Inner>\n  <Flag></Flag>\n</Outer>\n"},
    };
    for (const auto& v : variants) {
        // Settings persist between calls, so each variant sets both of them explicitly.
        XML_SetIndent(doc, v.indent);
        XML_SetShortEmpty(doc, v.shortEmpty);
        EXPECT_EQ(written(), v.expected);
    }
    // An indent of 100 is capped: Inner, one level deep, gets 70 leading spaces and no line has
    // 71.
    XML_SetIndent(doc, 100);
    EXPECT_NE(written().find("\n" + std::string(70, ' ') + "<Inner>"), std::string::npos);
    EXPECT_EQ(written().find(std::string(71, ' ')), std::string::npos);
}

TEST_F(XMLTest, WritesParsedPrefixesAttributesAndDeclarations) {
    // The writer keeps prefixes, attribute text as parsed (single quotes included) and the
    // declaration, and it drops the whitespace-only text after <s:Body>.
    ASSERT_EQ(XML_LoadString(doc, "<!DOCTYPE x><s:Envelope a=\"1\"><s:Body>\n"
                                  "<u:Go xmlns:u=\"urn:x\"><Port>80</Port></u:Go>"
                                  "<Empty b='2'/></s:Body></s:Envelope>"),
              1);
    EXPECT_EQ(written(), "<!DOCTYPE x>\n"
                         "<s:Envelope a=\"1\">\n"
                         "    <s:Body>\n"
                         "        <u:Go xmlns:u=\"urn:x\">\n"
                         "            <Port>80</Port>\n"
                         "        </u:Go>\n"
                         "        <Empty b='2' />\n"
                         "    </s:Body>\n"
                         "</s:Envelope>\n");
}

TEST_F(XMLTest, EstimatesTheEmptyAndSingleElementSizes) {
    int size = 0;
    // Pins the estimate for an empty document and for a single childless element named A, so any
    // change in the estimate's arithmetic shows up here.
    XML_EstimateSize(doc, &size);
    EXPECT_EQ(size, 10);
    add(nullptr, nullptr, "A");
    XML_EstimateSize(doc, &size);
    EXPECT_EQ(size, 24);
}

TEST_F(XMLTest, WriterStopsAtTheBufferEndAndSaysSo) {
    buildSample();
    std::string whole = written();
    // Every buffer up to the written length is too small, because it lacks room for the
    // terminator. Each write must return 0, report a length below the size and leave a prefix of
    // the full text.
    for (int size = 1; size <= (int)whole.size(); size++) {
        std::vector<char> buffer(size);
        int length = -1;
        EXPECT_EQ(XML_Write(doc, buffer.data(), size, &length), 0) << size;
        EXPECT_LT(length, size);
        EXPECT_EQ(whole.compare(0, length, buffer.data()), 0) << "a prefix of the document";
    }
    LogCapture log(LogCapture::KeepOutputs);
    char tiny[8];
    int length = -1;
    EXPECT_EQ(XML_Write(doc, tiny, sizeof tiny, &length), 0);
    // The exact message for an 8-byte buffer is pinned here.
    EXPECT_EQ(log.printsWith("Buffer boundary hit 1 (0 vs -2)"), 1);
}

TEST_F(XMLTest, ParsedDocumentsWriteBackToTheSameTree) {
    const char* fixtures[] = {
        Application,
        "<Skin Version=\"2\"><Dialog Name=\"Main\" Width=300><Text Id=\"t\">Tom &amp; Jerry</Text>"
        "<Image/></Dialog><!-- note --><Script>run<br>again</Script></Skin>",
    };
    for (const char* fixture : fixtures) {
        ASSERT_EQ(XML_LoadString(doc, fixture), 1);
        std::string first = written();
        // Writing the reloaded output must reproduce it byte for byte, so writer output is a fixed
        // point of load and write.
        ASSERT_EQ(XML_LoadString(doc, first.c_str()), 1);
        EXPECT_EQ(written(), first);
    }
    // A document may be loaded from text that it holds itself.
    void* own = nullptr;
    // The source text lives in memory allocated from the very document that the load replaces, and
    // the load must still succeed and find Inner. The 32 bytes hold the 17-byte string.
    XML_Alloc(doc, &own, 32);
    strcpy((char*)own, "<Inner>x</Inner>");
    ASSERT_EQ(XML_LoadString(doc, (const char*)own), 1);
    EXPECT_EQ(textAt("Inner"), "x");
}

TEST_F(XMLTest, TextsSetByCallersReadBackUnchanged) {
    std::string everyByte;
    // Builds every byte value from 1 to 255; a NUL would end the C string.
    for (int c = 1; c < 256; c++)
        everyByte += (char)c;
    const std::string texts[] = {
        "movie & <sound> \"final\" 'cut'.mkv",
        "  spaces at both ends  ",
        "two\nlines\r\n",
        "</Name><Injected>",
        "&amp; stays literal",
        everyByte,
    };
    for (const std::string& text : texts) {
        XML_Clear(doc);
        // Name, nested inside File, gets the raw text. Writing, reloading and decoding must give
        // back the same bytes.
        XMLNode* name = add(add(nullptr, nullptr, "File"), nullptr, "Name", text.c_str());
        XML_SetAttributes(doc, name, "Include=\"1\"");
        ASSERT_EQ(XML_LoadString(doc, written().c_str()), 1);
        XMLNode* node = nullptr;
        ASSERT_EQ(XML_FindPath(doc, "File.Name", &node), 1);
        const char* raw = nullptr;
        XML_GetText(doc, node, &raw);
        char decoded[1024];
        ASSERT_EQ(XML_Decode(raw, decoded, sizeof decoded), 1);
        EXPECT_EQ(std::string(decoded), text);
        XMLNode* extra = nullptr;
        // Markup inside a text must be escaped by the writer, never turned into an element.
        EXPECT_EQ(XML_FindPath(doc, "File.Injected", &extra), 0);
    }
}

TEST_F(XMLTest, SetTextReusesOnlyItsOwnBuffer) {
    XMLNode* node = add(nullptr, nullptr, "A", "a long first text");
    const char* first = nullptr;
    XML_GetText(doc, node, &first);
    XML_SetText(doc, node, "short");
    const char* second = nullptr;
    XML_GetText(doc, node, &second);
    // A shorter text is written into the node's existing buffer, so the pointer stays the same.
    EXPECT_EQ(second, first) << "a shorter text reuses the buffer";
    EXPECT_STREQ(second, "short");
    // Here the source and the destination are the same buffer, and the text must survive.
    XML_SetText(doc, node, second); // from the node's own buffer
    XML_GetText(doc, node, &second);
    EXPECT_STREQ(second, "short");

    // A referenced buffer is never written by a later XML_SetText, whatever
    // the node's earlier text buffer could hold.
    void* referenced = nullptr;
    XML_Alloc(doc, &referenced, 4);
    memcpy(referenced, "abc", 4);
    // From here on, the node's text points at the caller's 4-byte block. Even "xy", which would
    // fit, must go into fresh storage.
    XML_SetTextRef(doc, node, (const char*)referenced);
    XML_SetText(doc, node, "xy");
    XML_SetText(doc, node, "a text much longer than four bytes");
    EXPECT_STREQ((const char*)referenced, "abc");
    const char* text = nullptr;
    XML_GetText(doc, node, &text);
    EXPECT_STREQ(text, "a text much longer than four bytes");

    // Parsed texts are reused in place as well.
    ASSERT_EQ(XML_LoadString(doc, "<A>parsed text</A><B>next</B>"), 1);
    node = find("A");
    // A's parsed text lies inside the loaded string, right before B's, so a longer replacement
    // must not spill over B's text.
    XML_SetText(doc, node, "much longer than the parsed text was");
    EXPECT_EQ(textAt("B"), "next");
    EXPECT_EQ(textAt("A"), "much longer than the parsed text was");
}

TEST_F(XMLTest, AddElementPlacesNodesAndRefusesUnwritableNames) {
    XMLNode* root = add(nullptr, nullptr, "Root");
    XMLNode* b = add(root, nullptr, "B");
    // Without a parent, C becomes the last child of Root.
    add(nullptr, nullptr, "C"); // no parent: below the root
    // AfterB is placed directly after B, before the C added earlier.
    add(root, b, "AfterB");
    EXPECT_EQ(written(), "<Root>\n    <B />\n    <AfterB />\n    <C />\n</Root>\n");
    // An empty name, whitespace, markup characters, a leading ? or !, '=' and quotes are each
    // refused with one log line.
    for (const char* bad : {"", "a b", "a>b", "a<b", "a/b", "?pi", "!decl", "a=b", "a\"b"}) {
        LogCapture log(LogCapture::KeepOutputs);
        XMLNode* node = nullptr;
        EXPECT_EQ(XML_AddElement(doc, root, nullptr, bad, &node), 0) << bad;
        EXPECT_EQ(log.printsWith("Invalid element name"), 1);
    }
}

// ---- Files and diagnostics --------------------------------------------------------------

class XMLFileTest : public XMLTest {
  protected:
    void SetUp() override {
        // The base SetUp runs first so the document exists. TearDown removes the folder before the
        // base deletes the document.
        XMLTest::SetUp();
        // The process id in the folder name keeps concurrent test processes apart.
        folder = fs::temp_directory_path() / ("tarn-xml-" + std::to_string(getpid()));
        fs::create_directories(folder);
    }
    void TearDown() override {
        fs::remove_all(folder);
        XMLTest::TearDown();
    }
    fs::path folder;
};

TEST_F(XMLFileTest, SavesAndLoadsFilesAndRemembersThePath) {
    buildSample();
    std::string path = (folder / "saved.xml").string();
    ASSERT_EQ(XML_SaveFile(doc, path.c_str()), 1);
    // The saved file must hold exactly what the writer produces.
    EXPECT_EQ(readFile(path), written());

    XML* loaded = nullptr;
    // A second document, owned by this test and deleted at its end, proves that loading reads the
    // file rather than reusing doc's tree.
    XML_Create(&loaded);
    LogCapture log(LogCapture::KeepOutputs);
    ASSERT_EQ(XML_LoadFile(loaded, path.c_str()), 1);
    EXPECT_EQ(log.printsWith("XML-overall ["), 1);
    XMLNode* inner = nullptr;
    ASSERT_EQ(XML_FindPath(loaded, "Outer.Inner", &inner), 1);
    char buffer[400];
    ASSERT_EQ(XML_GetPath(loaded, buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer, path);
    // Five bytes cannot hold the path, so the call returns 0 and leaves an empty string.
    EXPECT_EQ(XML_GetPath(loaded, buffer, 5), 0);
    EXPECT_STREQ(buffer, "");
    XML_Delete(&loaded);
}

TEST_F(XMLFileTest, LoadsFilesWithWindowsLineBreaks) {
    std::string path = (folder / "crlf.xml").string();
    std::ofstream(path, std::ios::binary) << "<?xml?>\r\n<A>\r\n  <B>one\r\ntwo</B>\r\n</A>\r\n";
    ASSERT_EQ(XML_LoadFile(doc, path.c_str()), 1);
    // Carriage returns are gone from the raw text while the line feed stays, and the indentation
    // around B is trimmed.
    EXPECT_EQ(textAt("A.B"), "one\ntwo");
}

TEST_F(XMLFileTest, RefusesMissingFilesAndPathsTooLong) {
    LogCapture log(LogCapture::KeepOutputs);
    std::string missing = (folder / "missing.xml").string();
    EXPECT_EQ(XML_LoadFile(doc, missing.c_str()), 0);
    EXPECT_EQ(log.printsWith("Unable to open file ["), 1);

    buildSample();
    // The folder prefix plus XML_PATH_MAX characters exceeds the limit, so both saving and loading
    // log "Path too long", counted together.
    std::string tooLong = (folder / std::string(XML_PATH_MAX, 'x')).string();
    EXPECT_EQ(XML_SaveFile(doc, tooLong.c_str()), 0);
    EXPECT_EQ(XML_LoadFile(doc, tooLong.c_str()), 0);
    EXPECT_EQ(log.printsWith("Path too long"), 2);
    std::ofstream(folder / "plain") << "a file, not a folder";
    // A regular file stands where a folder is needed, so saving must fail.
    EXPECT_EQ(XML_SaveFile(doc, (folder / "plain/saved.xml").string().c_str()), 0);
}

TEST_F(XMLTest, ListsEveryNode) {
    ASSERT_EQ(XML_LoadString(doc, "<?xml v=\"1\"?><a:Item Size=\"2\">x<Sub/></a:Item>"), 1);
    LogCapture log(LogCapture::KeepOutputs);
    // One line per node: the instruction, the prefixed element with its text and attributes, and
    // Sub indented at level 01.
    XML_List(doc);
    EXPECT_EQ(log.printsWith("Listing of ["), 1);
    EXPECT_EQ(log.printsWith(":00  () xml (2): (V:v=\"1\") [  0] \"\""), 1);
    EXPECT_EQ(log.printsWith(":00  (a) Item (1): (V:Size=\"2\") [  1] \"x\""), 1);
    EXPECT_EQ(log.printsWith(":01      () Sub (1): (V:NULL) [  0] \"\""), 1);
}

// ---- Programming errors -----------------------------------------------------------

TEST_F(XMLTest, MisuseIsFatal) {
    XMLNode* node = add(nullptr, nullptr, "A");
    // EXPECT_EXIT runs each misuse in a child process that must exit with code 1 and the given
    // message.
    EXPECT_EXIT(XML_SetKind(doc, node, 4), testing::ExitedWithCode(1), "Invalid node kind \\(4\\)");
    EXPECT_EXIT(XML_GetName(doc, node, nullptr), testing::ExitedWithCode(1), "Pointer is NULL");
    int notADocument[8] = {};
    // A zeroed block that XML_Create never produced is rejected with "Class mismatch".
    EXPECT_EXIT(XML_Clear((XML*)notADocument), testing::ExitedWithCode(1), "Class mismatch");
}
