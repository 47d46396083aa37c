// The keyword engine and the text encoders: expansion of templates with
// classes, wildcards, arguments and delimiters; values formatted through
// their arguments; HTML and URL encoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/vela-str.h"
#include "skin/cgi.h"
#include "skin/script.h"
#include "tests/support/log_capture.h"

namespace {

// Each keyword's value, by name; the callback formats it through the argument.
struct Values {
    std::vector<std::pair<std::string, std::string>> Named;
    // A linear search for an exact, case-sensitive name. A missing name gives "", the same as an
    // empty value.
    const char* find(const std::string& name) const {
        for (const auto& [key, value] : Named)
            if (key == name) return value.c_str();
        return "";
    }
};

// Looks up the name the keyword reports, which for a wildcard is the name that was asked for, and
// formats it through the argument. FormatValue's result becomes the callback's result.
int valueOf(ScriptList*, ScriptKeyword* keyword, const char* argument, void* context, char* output,
            int room) {
    char name[SCRIPT_NAME_SIZE];
    ScriptList_GetName(keyword, name, sizeof name);
    const char* value = ((Values*)context)->find(name);
    return ScriptList_FormatValue(keyword, value, argument, output, room);
}

// Returning 0 makes the expansion fail after "[stop]" is written, as the room test checks.
int stops(ScriptList*, ScriptKeyword*, const char*, void*, char* output, int room) {
    String_Copy(output, "[stop]", room);
    return 0;
}

struct Templates : testing::Test {
    ScriptList* list = nullptr;
    Values values;
    void SetUp() override {
        ScriptList_Create(&list);
        // Braces replace the default delimiters of each new list, which are '&' and ';'.
        ScriptList_SetDelimiters(list, '{', '}');
        // Name holds a template to show that values are not expanded again. Size is 1.5 * 1048576.
        values.Named = {{"Percent", "42.27"},
                        {"Name", "a {Download.Percent} b"},
                        {"Size", "1572864"},
                        {"Anything", "wild"},
                        {"Empty", ""}};
        ASSERT_TRUE(ScriptList_Add(list, "Download", "Percent", SCRIPT_ADD_KEYWORD, valueOf));
        ASSERT_TRUE(ScriptList_Add(list, "Download", "Name", SCRIPT_ADD_KEYWORD, valueOf));
        ASSERT_TRUE(ScriptList_Add(list, "Download", "Size", SCRIPT_ADD_KEYWORD, valueOf));
        ASSERT_TRUE(ScriptList_Add(list, "Download", "Empty", SCRIPT_ADD_KEYWORD, valueOf));
        // "*" answers for any keyword name in the User class.
        ASSERT_TRUE(ScriptList_Add(list, "User", "*", SCRIPT_ADD_KEYWORD, valueOf));
        ASSERT_TRUE(ScriptList_Add(list, "Halt", "Now", SCRIPT_ADD_KEYWORD, stops));
    }
    void TearDown() override { ScriptList_Delete(&list); }

    std::string expand(const std::string& input, int size = 1024, int* result = nullptr) {
        std::vector<char> output((size_t)size);
        int ok = ScriptList_Process(list, &values, input.c_str(), (int)input.size(), output.data(),
                                    size, nullptr, nullptr);
        if (result) *result = ok;
        // The output buffer is read as a C string, so it ends at the first terminator.
        return output.data();
    }
};

TEST_F(Templates, ExpandsKeywordsArgumentsAndDelimiters) {
    struct Case {
        const char* Input;
        const char* Expected;
    } cases[] = {
        {"{Download.Percent}%", "42.27%"},
        {"{download.PERCENT-Precision1}", "42.3"},
        {"{Download.Size-SizeConvertBM2} MB", "1.50 MB"},
        {"{Download.Empty-IsEmpty}", "Yes"},
        {"<{User.Anything}>", "<wild>"},
        {"100{", "100{"},
        {"{.x}", "{.x}"},
        {"{Download}", "{Download}"},
        {"{Download.Percent", "{Download.Percent"},
        {"{ Download.Percent}", "{ Download.Percent}"},
        {"{{Download.Percent}}", "{42.27}"},
        {"{Transfer.Speed}", "{Transfer.Speed}"},
        {"{Download.Speed-Comma}", "{Download.Speed-Comma}"},
        // A value holding a template is not expanded again.
        {"{Download.Name}", "a {Download.Percent} b"},
    };
    // Class and keyword names match regardless of case, and an argument follows a '-'. Malformed,
    // unclosed, space-led or unknown templates are written back unchanged, and in "{{...}}" only
    // the inner template expands.
    for (const Case& c : cases)
        EXPECT_EQ(c.Expected, expand(c.Input)) << c.Input;
}

TEST_F(Templates, UnknownNamesAreLoggedAndWrittenBack) {
    LogCapture log;
    EXPECT_EQ("{Download.Speed-Precision2}", expand("{Download.Speed-Precision2}"));
    EXPECT_TRUE(log.has("Unknown keyword = 'Download':'Speed':'-Precision2'"));
    EXPECT_EQ("{Transfer.Speed}", expand("{Transfer.Speed}"));
    EXPECT_TRUE(log.has("Unknown class = 'Transfer':'Speed':''"));
    // With both settings at 0, unknown names are still written back but nothing is logged.
    ScriptList_SetLogging(list, 0, 0);
    log.clear();
    expand("{Transfer.Speed}{Download.Speed}");
    EXPECT_FALSE(log.has("Unknown"));
}

TEST_F(Templates, AnExpansionThatDoesNotFitFailsInsteadOfBeingCut) {
    LogCapture log;
    int result = 1;
    // Ten characters need 11 bytes, so 8 bytes fail.
    expand("0123456789", 8, &result);
    EXPECT_EQ(0, result);
    // The value itself does not fit the room that is left.
    expand("abc{Download.Name}", 12, &result);
    // After "abc", 12 bytes leave room for 8 more characters, but the value is 22.
    EXPECT_EQ(0, result);
    // "abc42.27" is 8 characters, so 9 bytes fit it exactly with its terminator.
    EXPECT_EQ("abc42.27", expand("abc{Download.Percent}", 9, &result));
    EXPECT_EQ(1, result);
    // A keyword that ends the expansion fails it too.
    EXPECT_EQ("a[stop]", expand("a{Halt.Now}b", 64, &result));
    // The text written before the keyword stays in the output, but the result is still 0.
    EXPECT_EQ(0, result);
}

TEST_F(Templates, AWildcardAnswersWithTheNameAskedFor) {
    struct Seen {
        std::string Name;
    } seen;
    ScriptList* own = nullptr;
    ScriptList_Create(&own); // '&' and ';' at creation
    // The lambda captures nothing, so it converts to the callback's function-pointer type. The
    // list keeps its default '&' and ';' delimiters.
    ScriptList_Add(
        own, "User", "*", SCRIPT_ADD_KEYWORD,
        [](ScriptList*, ScriptKeyword* keyword, const char*, void* context, char* out, int room) {
            char name[SCRIPT_NAME_SIZE];
            ScriptList_GetName(keyword, name, sizeof name);
            ((Seen*)context)->Name = name;
            return String_Copy(out, "x", room);
        });
    const char input[] = "&User.SavePath;";
    char output[64];
    // sizeof input - 1 leaves out the terminator.
    EXPECT_TRUE(ScriptList_Process(own, &seen, input, (int)sizeof input - 1, output, sizeof output,
                                   nullptr, nullptr));
    EXPECT_STREQ("x", output);
    EXPECT_EQ("SavePath", seen.Name);
    ScriptList_Delete(&own);
}

TEST_F(Templates, RegistrationRefusesDuplicatesAndUnknownTypesAndAddsTimeFamilies) {
    LogCapture log;
    // Duplicates are found regardless of case, so "PERCENT" clashes with "Percent".
    EXPECT_FALSE(ScriptList_Add(list, "Download", "PERCENT", SCRIPT_ADD_KEYWORD, valueOf));
    EXPECT_TRUE(log.has("Matching quick CRC's and lengths (Percent) and (PERCENT)"));
    EXPECT_FALSE(ScriptList_Add(list, "Download", "X", 3, valueOf));
    EXPECT_TRUE(log.has("Unknown ScriptList Add type (3)"));
    // The family adds names made of "Start" followed by time fields. A name outside the family,
    // such as Century, is written back.
    ASSERT_TRUE(ScriptList_Add(list, "Clock", "Start", SCRIPT_ADD_TIME_FAMILY, valueOf));
    values.Named.push_back({"StartTimeMonthNameAbbreviation", "Dec"});
    values.Named.push_back({"StartTimeYear4", "2026"});
    EXPECT_EQ("Dec 2026", expand("{Clock.StartTimeMonthNameAbbreviation} {Clock.StartTimeYear4}"));
    EXPECT_EQ("{Clock.StartTimeCentury}", expand("{Clock.StartTimeCentury}"));
}

TEST(FormatValue, EveryArgument) {
    ScriptList* list = nullptr;
    ScriptList_Create(&list);
    ScriptKeyword* keyword = nullptr;
    ScriptList_Add(list, "A", "B", SCRIPT_ADD_KEYWORD,
                   [](ScriptList*, ScriptKeyword*, const char*, void*, char*, int) { return 1; });
    // The only keyword in the list. FormatValue is called directly, so the callback never runs.
    keyword = list->Classes->Keywords;
    struct Case {
        const char* Value;
        const char* Argument;
        const char* Expected;
    } cases[] = {
        {"text", "", "text"},
        {"text", "Precision2", "text"},
        {"blue", "-Checkedblue", "CHECKED"},
        {"blue", "-checkedred", ""},
        {"red", "-SELECTEDred", "SELECTED"},
        {"a\"b\\c", "-ESC", "a\\\"b\\\\c"},
        {"a b&c", "-CGI", "a+b%26c"},
        {"<x>", "-HTML", "&lt;x&gt;"},
        {"1", "-YESNO", "Yes"},
        {"0", "-yesno", "No"},
        {"1", "-ONOFF", "On"},
        {"", "-ONOFF", "Off"},
        {"", "-IsEmpty", "Yes"},
        {"x", "-IsEmpty", "No"},
        {"abcdef", "-Clip5", "abcde..."},
        {"abcde", "-Clip5", "abcde..."},
        {"abcd", "-Clip5", "abcd"},
        {"30", "-Left", "70"},
        {"1572864", "-SizeConvertBM2", "1.50"},
        {"1024", "-SizeConvertBK0", "1"},
        {"8", "-SizeConvertbB1", "1.0"},
        {"3.14159", "-Precision3", "3.142"},
        {"3.6", "-Precision0", "4"},
        {"1234", "-Approx", "1,200"},
        {"56789", "-Approx", "60,000"},
        {"+56789", "-Approx", "+60,000"},
        {"40", "-Approx", "50"},
        {"750000", "-Approx", "800,000"},
        {"1234567.4", "-Comma", "1,234,567"},
        {"+1000", "-Comma", "+1,000"},
        {"v", "-Bogus", "v"},
    };
    for (const Case& c : cases) {
        char output[128];
        EXPECT_TRUE(ScriptList_FormatValue(keyword, c.Value, c.Argument, output, sizeof output));
        EXPECT_STREQ(c.Expected, output) << c.Value << " " << c.Argument;
    }
    char small[4];
    // Six characters do not fit in 4 bytes, so the call fails and leaves the output empty.
    EXPECT_FALSE(ScriptList_FormatValue(keyword, "abcdef", "", small, sizeof small));
    EXPECT_STREQ("", small);
    ScriptList_Delete(&list);
}

TEST(Cgi, HtmlEncodingWithLinks) {
    struct Case {
        const char* Text;
        int Links;
        const char* Expected;
    } cases[] = {
        {"a\"b&c<d>e\r\nf (C) (c)", 0, "a&quot;b&amp;c&lt;d&gt;e<BR>\nf &copy; &copy;"},
        {"see www.example.org/x, now", 1,
         "see <A href=\"http://www.example.org/x\">www.example.org/x</A>, now"},
        {"go HTTP://a.b/c?d=1,2 ok", 1,
         "go <A href=\"HTTP://a.b/c?d=1,2\">HTTP://a.b/c?d=1,2</A> ok"},
        {"ftp://f.g/h", 1, "<A href=\"ftp://f.g/h\">ftp://f.g/h</A>"},
        {"awww.example.org", 1, "awww.example.org"},
        {"www.x.org", 0, "www.x.org"},
    };
    for (const Case& c : cases) {
        char output[256];
        EXPECT_TRUE(CGI_HTMLEncode(c.Text, output, sizeof output, c.Links));
        EXPECT_STREQ(c.Expected, output) << c.Text;
    }
    // An address of 120 characters or more is not linked.
    std::string longAddress = "http://" + std::string(113, 'a');
    char output[512];
    // 7 + 113 = 120 characters, the shortest length that is left unlinked.
    EXPECT_TRUE(CGI_HTMLEncode(longAddress.c_str(), output, sizeof output, 1));
    EXPECT_EQ(longAddress, output);
    // Four '<' encode to 16 characters, more than 10 bytes allow. The call fails, yet the output
    // stays terminated within the buffer.
    EXPECT_FALSE(CGI_HTMLEncode("<<<<", output, 10, 0));
    EXPECT_LT(strlen(output), 10u);
}

TEST(Cgi, UrlEncodingRoundTrips) {
    char encoded[128], decoded[128];
    // Space becomes '+', and * - . @ _ pass through. '/', '~' and the high byte become upper-case
    // %XX.
    EXPECT_TRUE(CGI_URLEncode("A z*-.@_/~\xff", encoded, sizeof encoded));
    EXPECT_STREQ("A+z*-.@_%2F%7E%FF", encoded);
    EXPECT_TRUE(CGI_URLDecode(encoded, decoded, sizeof decoded));
    EXPECT_STREQ("A z*-.@_/~\xff", decoded);
    // Lower-case hex decodes as well; a bad escape or a lone '%' is copied as it is.
    EXPECT_TRUE(CGI_URLDecode("%4a%4B%zz%", decoded, sizeof decoded));
    EXPECT_STREQ("JK%zz%", decoded);
    // A failed encode leaves the output empty, while a failed decode keeps what fit: "abc" in 4
    // bytes.
    EXPECT_FALSE(CGI_URLEncode("a b c", encoded, 5));
    EXPECT_STREQ("", encoded);
    EXPECT_FALSE(CGI_URLDecode("abcdef", decoded, 4));
    EXPECT_STREQ("abc", decoded);
}

} // namespace
