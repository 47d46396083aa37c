// URLs: the first line of the input is a base, the rest a link resolved
// against it; both are also normalised on their own.
#include "net/url.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input = fuzz::text(data, size);
    size_t newline = input.find('\n');
    std::string base = input.substr(0, newline);
    std::string link = newline == std::string::npos ? "" : input.substr(newline + 1);
    char out[2048];
    Url* url = nullptr;
    Url_Create(&url);
    Url_SetVerbose(url, 0);
    Url_SetBase(url, base.c_str());
    Url_Resolve(url, link.c_str(), out, sizeof out);
    Url_GetBase(url, out, sizeof out);
    Url_GetBaseFile(url, out, sizeof out);
    Url_GetHost(url, out, sizeof out);
    Url_Destroy(&url);
    Url_Normalize(base.c_str(), out, sizeof out);
    Url_Normalize(link.c_str(), out, 8); // a small room: cutting must stay inside it
    return 0;
}
