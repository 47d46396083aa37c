// Writes the seeds that are awkward to make by hand into the corpus folders
// given: containers (stored and "Comp2" entries, after a program and bare)
// and "Comp2" streams. Run once when the formats change:
//   build/tests/fuzz/fuzz_make_corpus tests/fuzz/corpus
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "skin/ffs-cmp2.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/skin/ffs_builder.h"

using ffs_builder::Bytes;

static Bytes textBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Comp2_Encode fills a fresh vector and its result is not checked.
static Bytes encoded(const Bytes& data) {
    Bytes out;
    Comp2_Encode(data.data(), (int64_t)data.size(), &out);
    return out;
}

// The comp2 and container folders under the root must already exist, since ofstream does not
// create folders.
static void write(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    // Starts the runtime as the fuzz targets do, before any Comp2_Encode call.
    LLVMFuzzerInitialize(&argc, &argv);
    const std::string root = argv[1];
    const Bytes settings = textBytes("<Application><User Torrent=\"a.torrent\"/></Application>");
    Bytes repeated;
    // 300 bytes of a nine-character cycle, 33 full rounds plus "abc", giving the encoder repeats
    // to match.
    for (int i = 0; i < 300; i++)
        repeated.push_back((uint8_t)("abcabcabd"[i % 9]));

    write(root + "/comp2/text", encoded(settings));
    write(root + "/comp2/repeats", encoded(repeated));
    // Encoding no bytes gives the smallest stream the encoder makes.
    write(root + "/comp2/empty", encoded({}));

    // A text entry, a Comp2-encoded entry and a one-byte entry.
    const std::vector<ffs_builder::Entry> entries = {
        {"settings.xml", settings},
        {"images/a.bmp", encoded(repeated)},
        {"one", Bytes{0x7F}},
    };
    write(root + "/container/bare", ffs_builder::buildContainer(entries, FFS_FLAG_FOLD_CASE));
    // The literal is split so the hex escape ends at 7F; written as one, the E would join the
    // escape.
    write(root + "/container/after-program", ffs_builder::buildContainer(entries, 0,
                                                                         textBytes("\x7F"
                                                                                   "ELF program")));
    // A container listing no entries at all.
    write(root + "/container/empty", ffs_builder::buildContainer({}, 0));
    return 0;
}
