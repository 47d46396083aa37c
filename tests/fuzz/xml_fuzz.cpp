// XML documents (resume files, skin settings, device descriptions): load,
// then walk from the nodes named in the input, decoding each text and reading
// an attribute, list every node and write the document out again.
#include <string>

#include "runtime/xml.h"
#include "tests/fuzz/fuzz_support.h"

static void visit(XML* document, XMLNode* node, int depth) {
    for (int count = 0; node && count < 64; count++) {
        const char* text = nullptr;
        char decoded[256];
        if (XML_GetText(document, node, &text) && text) XML_Decode(text, decoded, sizeof decoded);
        XML_GetAttribute(document, node, "name", decoded, sizeof decoded);
        XMLNode* child = nullptr;
        if (depth < 16 && XML_FirstChild(document, node, &child)) visit(document, child, depth + 1);
        if (!XML_NextSibling(document, node, &node)) break;
    }
}

// The first few tag names of the input: the document offers no root, only searches.
static void visitNamedNodes(XML* document, const std::string& input) {
    size_t at = 0;
    for (int names = 0; names < 4 && (at = input.find('<', at)) != std::string::npos; names++) {
        size_t end = input.find_first_of(" />\t\r\n", ++at);
        std::string name = input.substr(at, end == std::string::npos ? end : end - at);
        XMLNode* node = nullptr;
        if (!name.empty() && XML_Find(document, name.c_str(), XML_ANY_DEPTH, 0, nullptr, &node))
            visit(document, node, 0);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input = fuzz::text(data, size);
    XML* document = nullptr;
    XML_Create(&document);
    if (XML_LoadString(document, input.c_str())) {
        XMLNode* node = nullptr;
        XML_FindPath(document, "Application.User.Torrent", &node);
        visitNamedNodes(document, input);
        XML_List(document);
        int estimate = 0;
        XML_EstimateSize(document, &estimate);
        std::string written((size_t)estimate + 1, '\0');
        int length = 0;
        XML_Write(document, written.data(), (int)written.size(), &length);
    }
    XML_Delete(&document);
    return 0;
}
