// URLs and links: turning a link found in a document into an absolute URL
// against the document's own URL, and tidying the path of a URL.
//
// A Url record remembers a base: the document URL without its query, cut
// after the last "/" of its path, plus the file name that followed and the
// host. Url_Resolve takes a link as documents write it (absolute, scheme-
// relative, rooted, a bare query or relative), cleans it (quotes and markup
// after it, the fragment, spaces, doubled slashes) and builds the absolute
// URL. Url_Normalize drops path parameters and "." and ".." segments and
// leaves the scheme, the host and the query alone; a ".." never climbs above
// the root.
//
// Texts are never cut: a result or a part that does not fit fails instead.
#pragma once

struct Url;

enum {
    URL_TEXT_SIZE = 2048, // any URL, base or link
    URL_HOST_SIZE = 320,
};

// ---- Create and delete --------------------------------------------------------------

int Url_Create(Url** out);
void Url_Destroy(Url** url);

// ---- Configure ----------------------------------------------------------------------

int Url_SetVerbose(Url* url, int on);
// Fails, leaving the previous base, for a text whose parts do not fit.
int Url_SetBase(Url* url, const char* base);

// ---- Operate ------------------------------------------------------------------------

// 0 when the link cannot be used (a script link, an empty one, one holding
// control characters, no base for a relative link, no room in `out`). A link
// naming a scheme and host with nothing after them succeeds with an empty
// result.
int Url_Resolve(Url* url, const char* link, char* out, int capacity);
// `out` may be `text` itself.
int Url_Normalize(const char* text, char* out, int capacity);

// ---- Query --------------------------------------------------------------------------

int Url_GetBase(Url* url, char* base, int capacity);
int Url_GetBaseFile(Url* url, char* file, int capacity);
int Url_GetHost(Url* url, char* host, int capacity);
