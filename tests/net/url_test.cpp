/*
 * Checks the URL helpers. Url_Normalize tidies dot segments and drops ';' parameters in the path,
 * and leaves the scheme, host case and query as given. Url_Resolve turns links into absolute URLs
 * against a base set with Url_SetBase. A Url handle is made with Url_Create, given a base, and
 * released with Url_Destroy; without a base, only absolute links resolve. Each function that fills
 * a caller buffer returns 1 on success, and 0 with an empty string when the text does not fit.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/url.h"
#include "runtime/vela-core.h"

namespace {

// One Normalize case: the URL given and the exact text expected back.
struct TextCase {
    const char* input;
    const char* expected;
};

class UrlNormalize : public testing::TestWithParam<TextCase> {};

// Only the path after the host changes: host case, doubled slashes and anything after '?' stay as
// sent.
TEST_P(UrlNormalize, TidiesThePathOnly) {
    char out[URL_TEXT_SIZE];
    ASSERT_EQ(Url_Normalize(GetParam().input, out, sizeof out), 1);
    EXPECT_STREQ(out, GetParam().expected);
}

// "/../../x" shows that '..' above the root is dropped rather than refused. ";type=b/c" shows that
// a parameter is cut from ';' up to the query, taking the later path segment with it.
INSTANTIATE_TEST_SUITE_P(
    Paths, UrlNormalize,
    testing::Values(TextCase{"http://h.test/a/./b", "http://h.test/a/b"},
                    TextCase{"http://h.test/a/b/../c", "http://h.test/a/c"},
                    TextCase{"http://h.test/a/b/..", "http://h.test/a/"},
                    TextCase{"http://h.test/a/.", "http://h.test/a/"},
                    TextCase{"http://h.test/../../x", "http://h.test/x"},
                    TextCase{"http://h.test/a;type=b/c?x=1", "http://h.test/a?x=1"},
                    TextCase{"http://h.test/a?x=/./../y", "http://h.test/a?x=/./../y"},
                    TextCase{"http://h.test?q=/../", "http://h.test?q=/../"},
                    TextCase{"http://H.Test/A/./B", "http://H.Test/A/B"},
                    TextCase{"http://h.test/a//b", "http://h.test/a//b"},
                    TextCase{"http://h.test", "http://h.test"},
                    TextCase{"http://h.test/", "http://h.test/"}));

TEST(UrlNormalizeOutput, MayBeTheInputAndNeverCuts) {
    char text[64] = "http://h.test/a/../b";
    ASSERT_EQ(Url_Normalize(text, text, sizeof text), 1);
    EXPECT_STREQ(text, "http://h.test/b");
    char small[8];
    EXPECT_EQ(Url_Normalize("http://h.test/long", small, sizeof small), 0);
    EXPECT_STREQ(small, "");
}

struct ResolveCase {
    const char* link;
    int result;
    const char* expected;
};

// Each case gets a fresh handle whose base is a file with a query. Relative links replace the file
// name, and '?' links replace only the query.
class UrlResolve : public testing::TestWithParam<ResolveCase> {
  protected:
    void SetUp() override {
        Url_Create(&url);
        ASSERT_EQ(Url_SetBase(url, "http://example.test/dir/page.html?x=1"), 1);
    }
    void TearDown() override { Url_Destroy(&url); }
    Url* url = nullptr;
};

TEST_P(UrlResolve, AgainstTheBase) {
    char out[URL_TEXT_SIZE];
    EXPECT_EQ(Url_Resolve(url, GetParam().link, out, sizeof out), GetParam().result);
    EXPECT_STREQ(out, GetParam().expected);
}

// Links are trimmed of surrounding whitespace, backslashes become slashes, and a fragment is
// dropped. A link that is only a fragment, an empty link and javascript: in any case give 0. A
// quote or '>' ends the link, and CR/LF inside it makes it fail. "../../../up.html" climbs no
// higher than the root.
INSTANTIATE_TEST_SUITE_P(
    Links, UrlResolve,
    testing::Values(ResolveCase{"other.html", 1, "http://example.test/dir/other.html"},
                    ResolveCase{"/root.html", 1, "http://example.test/root.html"},
                    ResolveCase{"?y=2", 1, "http://example.test/dir/page.html?y=2"},
                    ResolveCase{"../up.html", 1, "http://example.test/up.html"},
                    ResolveCase{"../../../up.html", 1, "http://example.test/up.html"},
                    ResolveCase{"http://other.test/x/./y", 1, "http://other.test/x/y"},
                    ResolveCase{"http://other.test", 1, "http://other.test/"},
                    ResolveCase{"http://other.test?q", 1, "http://other.test/?q"},
                    ResolveCase{"//cdn.test/lib.js", 1, "http://cdn.test/lib.js"},
                    ResolveCase{"mailto:someone@example.test", 1, "mailto:someone@example.test"},
                    ResolveCase{"javascript:void(0)", 0, ""}, ResolveCase{"JavaScript:x()", 0, ""},
                    ResolveCase{"a b.html", 1, "http://example.test/dir/a%20b.html"},
                    ResolveCase{"page.html#part", 1, "http://example.test/dir/page.html"},
                    ResolveCase{"#top", 0, ""}, ResolveCase{"", 0, ""},
                    ResolveCase{" \t sub/x.html  ", 1, "http://example.test/dir/sub/x.html"},
                    ResolveCase{"sub//x.html?a//b", 1, "http://example.test/dir/sub/x.html?a//b"},
                    ResolveCase{"x.html\" onclick=\"y", 1, "http://example.test/dir/x.html"},
                    ResolveCase{"x.html><b>", 1, "http://example.test/dir/x.html"},
                    ResolveCase{"sub\\x.html", 1, "http://example.test/dir/sub/x.html"},
                    ResolveCase{"http://", 1, ""}, ResolveCase{"http:///x", 1, ""},
                    ResolveCase{"a\r\nHost: evil.test", 0, ""}));

// The base splits into a directory ending in '/', the file name after it, and a host that keeps
// any port. A base without a path gets "/" as its directory and an empty file.
TEST(UrlBase, SplitsHostPathAndFile) {
    Url* url;
    Url_Create(&url);
    struct Case {
        const char* text;
        const char* base;
        const char* file;
        const char* host;
    } cases[] = {
        {"http://example.test/dir/page.html?x=/1", "http://example.test/dir/", "page.html",
         "example.test"},
        {"http://example.test:8080", "http://example.test:8080/", "", "example.test:8080"},
        {"http://example.test/", "http://example.test/", "", "example.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(Url_SetBase(url, c.text), 1);
        char text[URL_TEXT_SIZE];
        Url_GetBase(url, text, sizeof text);
        EXPECT_STREQ(text, c.base);
        Url_GetBaseFile(url, text, sizeof text);
        EXPECT_STREQ(text, c.file);
        Url_GetHost(url, text, sizeof text);
        EXPECT_STREQ(text, c.host);
    }
    // A 400-character host does not fit, so SetBase returns 0 and the earlier base stays in force,
    // as the host query shows.
    std::string longHost = "http://" + std::string(400, 'h') + "/x";
    EXPECT_EQ(Url_SetBase(url, longHost.c_str()), 0);
    char text[URL_TEXT_SIZE];
    Url_GetHost(url, text, sizeof text);
    EXPECT_STREQ(text, "example.test"); // the previous base stays
    Url_Destroy(&url);
}

TEST(UrlResolveWithout, BaseRefusesRelativeLinksAndSmallOutputs) {
    Url* url;
    Url_Create(&url);
    char out[URL_TEXT_SIZE];
    EXPECT_EQ(Url_Resolve(url, "relative.html", out, sizeof out), 0);
    EXPECT_EQ(Url_Resolve(url, "http://a.test/x", out, sizeof out), 1);
    char small[10];
    EXPECT_EQ(Url_Resolve(url, "http://a.test/x", small, sizeof small), 0);
    EXPECT_STREQ(small, "");
    Url_Destroy(&url);
}

// A null handle ends the whole process with exit code 1, so it runs in a death-test child.
TEST(UrlDeath, WrongHandleIsFatal) {
    EXPECT_EXIT(
        {
            char out[16];
            Url_Resolve(nullptr, "x", out, sizeof out);
        },
        testing::ExitedWithCode(1), "");
}

} // namespace
