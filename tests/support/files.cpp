// Whole-file reads and writes for tests.
#include "tests/support/files.h"

#include <fstream>
#include <sstream>

// A stream that failed to open inserts no characters, so a missing or unreadable file gives an
// empty string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::error_code ignored;
    // Errors from making folders are ignored; if the folders still do not exist, opening fails and
    // nothing is written.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}
