// drover-pack as a publisher runs it: the built program in child processes,
// its exit statuses and messages, and what it writes, read back with the
// container reader itself.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "skin/ffs-cmp2.h"
#include "runtime/xml.h"
#include "skin/ffscntnr.h"
#include "tests/BASE/torrent_fixture.h"
#include "tests/skin/ffs_builder.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using fixture::TempFolder;

// Wraps the text in single quotes for /bin/sh, and each quote inside becomes '\'' ; for example,
// it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct Outcome {
    // Stays -1 when the shell itself could not run the command.
    int status = -1;
    std::string out;
    std::string err;
};

Outcome run(const TempFolder& temp, const std::vector<std::string>& args) {
    // Every call writes the same three files in the temp folder, so each run overwrites the
    // previous one's output.
    const std::string out = temp / "run.out", err = temp / "run.err", status = temp / "run.status";
    std::string command = quote(DROVER_PACK_BINARY);
    for (const std::string& arg : args)
        command += " " + quote(arg);
    command +=
        " > " + quote(out) + " 2> " + quote(err) + " < /dev/null; echo $? > " + quote(status);
    Outcome outcome;
    if (std::system(command.c_str()) != 0) return outcome;
    // The "0" prefix keeps stoi working on an empty status file, which then reads as 0; "2\n"
    // becomes "02\n", which reads as 2.
    outcome.status = std::stoi("0" + readFile(status));
    outcome.out = readFile(out);
    outcome.err = readFile(err);
    return outcome;
}

std::string randomText(size_t length, uint32_t seed) {
    // The seeded generator gives the same bytes on every run. Each byte is the low 8 bits of one
    // draw, so the data hardly compresses.
    std::mt19937 random(seed);
    std::string data(length, 0);
    for (char& c : data)
        c = (char)random();
    return data;
}

std::string repetitiveText(size_t length) {
    std::string data;
    // Repeats a short markup line with X counting modulo 97, then cuts it to the exact length. The
    // result compresses well: ListsAndExtractsWhatItPacked expects it stored below a tenth of its
    // size.
    while (data.size() < length)
        data += "<Button Name=\"Close\" X=\"" + std::to_string(data.size() % 97) + "\"/>\n";
    data.resize(length);
    return data;
}

// The skin every round trip packs: name and content.
const std::vector<std::pair<std::string, std::string>>& skinFiles() {
    // Built once per program, because the static keeps the two 1 MiB texts. The set mixes
    // compressible and random data, names in mixed case, nested folders, a 1-byte file, and files
    // of 4096 and 4095 bytes.
    static const std::vector<std::pair<std::string, std::string>> files = {
        {"settings.xml", "<Application><User Torrent=\"album.torrent\"/></Application>\n"},
        {"one", "1"},
        {"images/Logo.bmp", randomText(4096, 1)},
        {"images/page.bin", randomText(4095, 2)},
        {"Media/noise.jpg", randomText(1 << 20, 3)},
        {"Media/Deep/Flat.BMP", repetitiveText(1 << 20)},
    };
    return files;
}

void writeSkin(const fs::path& folder) {
    for (const auto& [name, content] : skinFiles())
        writeFile(folder / name, content);
}

void registerComp2() {
    // Registers the Comp2 codec so the reader can decode compressed entries. openPacked calls it
    // only after the container has opened.
    FFS_RegisterCodec("Comp2", "1.00", Comp2_Create, Comp2_Destroy, Comp2_Decode, Comp2_GetSize,
                      Comp2_Identify);
}

// Opens a packed file with the reader, as start-up does.
int openPacked(const std::string& path) {
    int64_t start = 0;
    // FFS_FindStart finds where the container begins after the program bytes. Returns 0 when there
    // is no container or it does not open. The container is global, and TearDown closes it.
    if (!FFS_FindStart(path.c_str(), &start) || !FFS_Open(path.c_str(), start, 1)) return 0;
    registerComp2();
    return 1;
}

int readNamed(const std::string& name, std::string* content) {
    // Sizes the buffer to the entry's stored size before reading. Returns 0 when the name is
    // unknown.
    FFS* container = nullptr;
    FFS_GetGlobal(&container);
    int64_t size = 0;
    if (!FFS_GetSize(container, name.c_str(), &size)) return 0;
    content->assign((size_t)size, 0);
    return FFS_Read(container, name.c_str(), content->data(), size);
}

struct DroverPack : testing::Test {
    TempFolder temp;
    LogCapture log;
    // The container is process-wide, so it is closed after every test and the next test's
    // openPacked starts fresh.
    void TearDown() override { FFS_Close(); }
    // A small program to carry the container: a shell script that runs.
    std::string program() {
        const std::string path = temp / "drover";
        // The script exits with 7, so running the packed output shows that the program part still
        // works. The mode is set to 0744, so the execute bit can be compared after packing.
        writeFile(path, "#!/bin/sh\nexit 7\n");
        fs::permissions(path,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        return path;
    }
};

TEST_F(DroverPack, PackedProgramRunsAndCarriesEveryFile) {
    writeSkin(temp.path() / "skin");
    const std::string from = program(), output = temp / "branded";
    Outcome packed = run(temp, {temp / "skin", "-o", output, "--from", from});
    ASSERT_EQ(0, packed.status) << packed.err;

    // The program comes first, unchanged, and still runs; the execute bit came along.
    EXPECT_EQ(readFile(from), readFile(output).substr(0, readFile(from).size()));
    // system returns a wait status, and WEXITSTATUS takes the 7 out of it.
    EXPECT_EQ(7, WEXITSTATUS(std::system(quote(output).c_str())));
    EXPECT_EQ(fs::status(from).permissions(), fs::status(output).permissions());

    ASSERT_TRUE(openPacked(output));
    FFS* container = nullptr;
    FFS_GetGlobal(&container);
    // Exactly these two flags must be set, and nothing else.
    EXPECT_EQ((uint32_t)(FFS_FLAG_READ_ORDER | FFS_FLAG_FOLD_CASE), container->Flags);
    // Start-up's document comes first, the rest by name: read that way the
    // hint holds throughout.
    const char* readOrder[] = {"settings.xml",    "Media/Deep/Flat.BMP", "Media/noise.jpg",
                               "images/Logo.bmp", "images/page.bin",     "one"};
    // After settings.xml, entries are stored in byte order of their names. 'D' (0x44) sorts before
    // 'n', and uppercase 'M' before lowercase 'i' and 'o', which gives this list.
    for (const char* name : readOrder) {
        std::string content;
        ASSERT_TRUE(readNamed(name, &content)) << name;
        EXPECT_TRUE(container->Flags & FFS_FLAG_READ_ORDER) << name;
    }
    // Names match without regard to case, with either slash; out of order too.
    for (const auto& [name, content] : skinFiles()) {
        std::string upper = name, read;
        // For example, "images/Logo.bmp" becomes "IMAGES\LOGO.BMP". Reading in skinFiles order
        // ("one" before "images/...") goes against the stored order.
        for (char& c : upper)
            c = c == '/' ? '\\' : (char)toupper((unsigned char)c);
        ASSERT_TRUE(readNamed(upper, &read)) << upper;
        EXPECT_TRUE(read == content) << name;
    }
    // The reads out of order have cleared the hint.
    EXPECT_FALSE(container->Flags & FFS_FLAG_READ_ORDER);
}

TEST_F(DroverPack, ExactNamesKeepTheCase) {
    writeFile(temp.path() / "skin" / "images" / "Logo.bmp", "BM and some pixels");
    // Without --from there is no program, so the container magic comes first in the file.
    const std::string output = temp / "exact.ffs";
    ASSERT_EQ(0, run(temp, {temp / "skin", "-o", output, "--exact-names"}).status);
    EXPECT_EQ("FFS!", readFile(output).substr(0, 4));
    ASSERT_TRUE(openPacked(output));
    std::string content;
    EXPECT_TRUE(readNamed("images/Logo.bmp", &content));
    // Even with exact names, a backslash still matches a slash; only the letter case must match.
    EXPECT_TRUE(readNamed("images\\Logo.bmp", &content));
    EXPECT_EQ("BM and some pixels", content);
    EXPECT_FALSE(readNamed("images/logo.bmp", &content));
}

TEST_F(DroverPack, ListsAndExtractsWhatItPacked) {
    writeSkin(temp.path() / "skin");
    const std::string output = temp / "branded";
    // Packs on top of the shell-script program, as in the first test.
    ASSERT_EQ(0, run(temp, {temp / "skin", "-o", output, "--from", program()}).status);

    Outcome listed = run(temp, {"--list", output});
    ASSERT_EQ(0, listed.status) << listed.err;
    std::istringstream lines(listed.out);
    std::map<std::string, std::vector<std::string>> rows;
    std::vector<std::string> order;
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        // Each line has four tab-separated fields, read here as: name, stored size, original size
        // and method.
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        ASSERT_EQ(4u, fields.size()) << line;
        rows[fields[0]] = fields;
        order.push_back(fields[0]);
    }
    // In stored order: start-up's document first, the list of names last.
    ASSERT_FALSE(order.empty());
    EXPECT_EQ("settings.xml", order.front());
    EXPECT_EQ(".drover-pack-names", order.back());
    EXPECT_EQ(skinFiles().size() + 1, rows.size()); // and the list of names
    for (const auto& [name, content] : skinFiles())
        ASSERT_EQ(std::to_string(content.size()), rows[name].at(2)) << name;
    EXPECT_EQ("Comp2", rows["Media/Deep/Flat.BMP"][3]);
    // The repetitive 1 MiB text must be stored below 104857 bytes. The random text stays "stored"
    // at its full 1048576 bytes.
    EXPECT_LT(std::stoll(rows["Media/Deep/Flat.BMP"][1]), (1 << 20) / 10);
    EXPECT_EQ("stored", rows["Media/noise.jpg"][3]);
    EXPECT_EQ(std::to_string(1 << 20), rows["Media/noise.jpg"][1]);
    EXPECT_EQ(1u, rows.count(".drover-pack-names"));

    // Extraction writes only the skin's own files, not the list of names, so the count of regular
    // files equals skinFiles().size().
    ASSERT_EQ(0, run(temp, {"--extract", output, temp / "back"}).status);
    size_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator(temp.path() / "back"))
        files += item.is_regular_file();
    EXPECT_EQ(skinFiles().size(), files);
    for (const auto& [name, content] : skinFiles())
        EXPECT_TRUE(readFile(temp.path() / "back" / name) == content) << name;
}

TEST_F(DroverPack, RepackingLeavesTheOldContainerOut) {
    writeFile(temp.path() / "old" / "settings.xml", "<Old/>");
    writeFile(temp.path() / "new" / "settings.xml", "<New/>");
    // The second pack uses the first packed file as its program, so that file's container must be
    // dropped and not carried along.
    const std::string from = program(), first = temp / "first", second = temp / "second";
    ASSERT_EQ(0, run(temp, {temp / "old", "-o", first, "--from", from}).status);
    ASSERT_EQ(0, run(temp, {temp / "new", "-o", second, "--from", first}).status);
    std::string packed = readFile(second);
    EXPECT_EQ(readFile(from), packed.substr(0, readFile(from).size()));
    // No trace of the old settings document may remain anywhere in the bytes.
    EXPECT_EQ(std::string::npos, packed.find("<Old/>"));
    ASSERT_TRUE(openPacked(second));
    std::string content;
    ASSERT_TRUE(readNamed("settings.xml", &content));
    EXPECT_EQ("<New/>", content);
}

struct Refusal {
    // A label for failure messages, the files to create, and a piece of text stderr must contain.
    const char* name;
    std::vector<std::pair<std::string, std::string>> files; // below the skin folder
    const char* message;
};

TEST_F(DroverPack, RefusesWhatTheReaderCouldNotServe) {
    // 200 + 1 + 150 gives a 351-character name, above the 319 limit.
    const std::string tooLong = std::string(200, 'd') + "/" + std::string(150, 'f');
    const Refusal cases[] = {
        {"empty file",
         {{"settings.xml", "<A/>"}, {"images/empty.bmp", ""}},
         "empty file: 'images/empty.bmp'"},
        {"raw data with the tag",
         {{"odd.bin", "FFC@" + randomText(500, 4)}},
         "does not compress: 'odd.bin'"},
        {"same key", {{"Logo.bmp", "a"}, {"LOGO.BMP", "b"}}, "have the same name key"},
        {"name too long", {{tooLong, "x"}}, "name longer than 319 characters"},
        {"backslash", {{"a\\b", "x"}}, "backslash"},
        {"the manifest's name", {{".drover-pack-names", "x"}}, "list of names"},
    };
    for (const Refusal& c : cases) {
        // The index from the pointer difference gives each case its own folder, skin-0 to skin-5,
        // so no files from earlier cases are mixed in.
        const fs::path skin = temp.path() / ("skin-" + std::to_string(&c - cases));
        for (const auto& [name, content] : c.files)
            writeFile(skin / name, content);
        const std::string output = temp / "refused";
        Outcome outcome = run(temp, {skin, "-o", output});
        EXPECT_EQ(1, outcome.status) << c.name;
        EXPECT_NE(std::string::npos, outcome.err.find(c.message)) << c.name << ": " << outcome.err;
        // A refused pack must leave no output file behind.
        EXPECT_FALSE(fs::exists(output)) << c.name;
    }
    // A missing source folder is also exit status 1, not a usage error.
    Outcome missing = run(temp, {temp / "no-such-folder", "-o", temp / "out"});
    EXPECT_EQ(1, missing.status);
    EXPECT_NE(std::string::npos, missing.err.find("cannot read folder")) << missing.err;
}

TEST_F(DroverPack, DamagedProgramFilesFailToListAndExtract) {
    writeSkin(temp.path() / "skin");
    const std::string output = temp / "branded";
    ASSERT_EQ(0, run(temp, {temp / "skin", "-o", output, "--from", program()}).status);
    std::string damaged = readFile(output);
    // Flips bit 0x10 of the middle byte. With about 2 MiB of data behind a 17-byte script, that
    // byte lies in the container.
    damaged[damaged.size() / 2] ^= 0x10;
    writeFile(temp.path() / "damaged", damaged);
    for (auto args : {std::vector<std::string>{"--list", temp / "damaged"},
                      std::vector<std::string>{"--extract", temp / "damaged", temp / "out"}}) {
        Outcome outcome = run(temp, args);
        EXPECT_EQ(1, outcome.status) << args[0];
        EXPECT_NE(std::string::npos, outcome.err.find("FFS: CMatch2 Fail")) << outcome.err;
    }
    // Extraction that fails must not leave the first document behind.
    EXPECT_FALSE(fs::exists(temp.path() / "out" / "settings.xml"));
    Outcome plain = run(temp, {"--list", program()});
    EXPECT_EQ(1, plain.status);
    EXPECT_NE(std::string::npos, plain.err.find("no container")) << plain.err;
}

// A container made elsewhere whose list of names points outside the folder.
TEST_F(DroverPack, ExtractStaysInsideTheFolder) {
    // Relative to inside/out, "../escaped" would land in inside/escaped and "./x/../../y" in
    // inside/y. Each container carries one such name in both its list of names and its entries,
    // and extraction must refuse it with status 1.
    for (const char* name : {"../escaped", "/tmp/absolute", "a//b", "./x/../../y"}) {
        std::string manifest = std::string(name) + "\n";
        const std::vector<ffs_builder::Entry> entries = {
            {".drover-pack-names", ffs_builder::Bytes(manifest.begin(), manifest.end())},
            {name, ffs_builder::Bytes{'x'}},
        };
        ffs_builder::Bytes file = ffs_builder::buildContainer(entries, FFS_FLAG_FOLD_CASE);
        writeFile(temp.path() / "hostile", std::string(file.begin(), file.end()));
        Outcome outcome =
            run(temp, {"--extract", temp / "hostile", (temp.path() / "inside" / "out").string()});
        EXPECT_EQ(1, outcome.status) << name;
        EXPECT_NE(std::string::npos, outcome.err.find("outside the folder")) << outcome.err;
    }
    // Checks both places "../escaped" could reach from inside/out, and from one level further up.
    EXPECT_FALSE(fs::exists(temp.path() / "inside" / "escaped"));
    EXPECT_FALSE(fs::exists(temp.path() / "escaped"));
}

TEST_F(DroverPack, UsageErrorsEndWithStatusTwo) {
    // Missing or unknown arguments must end with status 2 and "usage:" on stderr, while --help
    // prints the usage on stdout and ends with 0.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"skin"},
        {"skin", "-o"},
        {"skin", "-o", "out", "--bogus"},
        {"--list"},
        {"--extract", "program"},
    };
    for (const auto& args : cases) {
        Outcome outcome = run(temp, args);
        EXPECT_EQ(2, outcome.status) << outcome.err;
        EXPECT_NE(std::string::npos, outcome.err.find("usage:")) << outcome.err;
    }
    Outcome help = run(temp, {"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_NE(std::string::npos, help.out.find("--extract")) << help.out;
}

// What our reader makes of a dotted path in a document: the decoded text.
std::string readSetting(const std::string& document, const std::string& path) {
    XML* xml = nullptr;
    XMLNode* node = nullptr;
    const char* raw = nullptr;
    // Stays "(absent)" when any step fails. An element with no text gives "", because the buffer
    // then holds a single NUL.
    std::string value = "(absent)";
    if (XML_Create(&xml) && XML_LoadString(xml, document.c_str()) &&
        XML_FindPath(xml, path.c_str(), &node) && XML_GetText(xml, node, &raw)) {
        // The buffer holds the raw text plus its terminator, and the decoded text is read up to
        // its first NUL.
        std::string buffer(raw ? strlen(raw) + 1 : 1, '\0');
        if (!raw || XML_Decode(raw, buffer.data(), (int)buffer.size())) value = buffer.c_str();
    }
    XML_Delete(&xml);
    return value;
}

// Every comment of a document, in order.
std::vector<std::string> commentsOf(const std::string& document) {
    std::vector<std::string> comments;
    // Each match runs from "<!--" to just past the next "-->", and an unclosed comment runs to the
    // end of the text. The search goes on 4 bytes past the last start, so "<!-- a --><!-- b -->"
    // gives two entries.
    for (size_t at = document.find("<!--"); at != std::string::npos;
         at = document.find("<!--", at + 4)) {
        size_t end = document.find("-->", at);
        comments.push_back(document.substr(at, end == std::string::npos ? end : end + 3 - at));
    }
    return comments;
}

struct SetCase {
    const char* what;
    std::vector<std::string> sets;
    // path, decoded value our reader must see in the packed document
    std::vector<std::pair<std::string, std::string>> expected;
};

TEST_F(DroverPack, SetWritesSettingsIntoThePackedDocumentAndKeepsItsComments) {
    // Checks the sample's values first, so the expectations below start from a known state.
    const std::string original = readFile(SAMPLE_SETTINGS);
    ASSERT_EQ("replace-me.torrent", readSetting(original, "Application.User.Torrent"));
    ASSERT_EQ("(absent)", readSetting(original, "Application.User.SavePath"));
    // Holds characters that XML escapes, both kinds of quotes, and bytes above 0x7F, which must
    // round-trip through the windows-1252 document.
    const std::string tricky = "a&b <c> \"d\" 'e' caf\xE9 \xC0\xFF";
    const std::vector<SetCase> cases = {
        {"a new user setting",
         {"User.SavePath=/srv/downloads"},
         {{"Application.User.SavePath", "/srv/downloads"},
          {"Application.User.Torrent", "replace-me.torrent"}}},
        {"an existing one, other letter case",
         {"user.TORRENT=http://127.0.0.1:8080/album.torrent"},
         {{"Application.User.Torrent", "http://127.0.0.1:8080/album.torrent"},
          {"Application.User.Scale", "0"}}},
        {"an option, existing and new",
         {"Option.MinimizeToTray=NO", "Option.Greeting=hello"},
         {{"Application.Option.MinimizeToTray", "NO"},
          {"Application.Option.Greeting", "hello"},
          {"Application.Option.UniqueName", "Drover Sample Download"}}},
        {"markup, quotes and Latin-1 bytes",
         {"User.Torrent=" + tricky},
         {{"Application.User.Torrent", tricky}}},
        {"an empty element, set twice",
         {"User.ReliableURL=http://a/", "User.ReliableURL=x=y"},
         {{"Application.User.ReliableURL", "x=y"}}},
    };
    writeFile(temp.path() / "skin" / "settings.xml", original);
    writeFile(temp.path() / "skin" / "images" / "logo.bin", randomText(64, 4));
    // Each case packs again from the same skin folder, so its edits start from the original. The
    // last check shows that --set never writes the source file.
    for (const SetCase& test : cases) {
        std::vector<std::string> args = {temp / "skin", "-o", temp / "branded"};
        for (const std::string& set : test.sets)
            args.insert(args.end(), {"--set", set});
        Outcome packed = run(temp, args);
        ASSERT_EQ(0, packed.status) << test.what << ": " << packed.err;
        // Clears the previous case's extraction so a stale settings.xml cannot be read.
        fs::remove_all(temp.path() / "back");
        ASSERT_EQ(0, run(temp, {"--extract", temp / "branded", temp / "back"}).status);
        const std::string edited = readFile(temp.path() / "back" / "settings.xml");
        for (const auto& [path, value] : test.expected)
            EXPECT_EQ(value, readSetting(edited, path)) << test.what << ": " << path;
        EXPECT_EQ(commentsOf(original), commentsOf(edited)) << test.what;
        // The declaration must sit at offset 0 and name windows-1252.
        EXPECT_EQ(0u, edited.find("<?xml version=\"1.0\" encoding=\"windows-1252\"?>"));
        EXPECT_TRUE(readFile(temp.path() / "skin" / "settings.xml") == original) << test.what;
    }
}

TEST_F(DroverPack, SetAddsAMissingSectionAndFillsEmptyElements) {
    // Each document lacks what --set must create: no User or Option section, empty sections, an
    // empty element, or a lowercase document element with a leading comment.
    const std::vector<std::pair<std::string, std::string>> documents = {
        {"no section", "<?xml version=\"1.0\"?>\n<Application>\n  <Strings/>\n</Application>\n"},
        {"empty section", "<Application><User/><Option /></Application>"},
        {"empty element", "<Application><User><Torrent /></User><Option/></Application>"},
        {"empty document element", "<!-- the skin --><application/>"},
    };
    for (const auto& [what, document] : documents) {
        writeFile(temp.path() / "skin" / "settings.xml", document);
        Outcome packed = run(temp, {temp / "skin", "-o", temp / "branded", "--set",
                                    "User.Torrent=a.torrent", "--set", "Option.Name=N"});
        ASSERT_EQ(0, packed.status) << what << ": " << packed.err;
        fs::remove_all(temp.path() / "back");
        ASSERT_EQ(0, run(temp, {"--extract", temp / "branded", temp / "back"}).status);
        const std::string edited = readFile(temp.path() / "back" / "settings.xml");
        EXPECT_EQ("a.torrent", readSetting(edited, "Application.User.Torrent")) << what;
        EXPECT_EQ("N", readSetting(edited, "Application.Option.Name")) << what;
        EXPECT_EQ(commentsOf(document), commentsOf(edited)) << what;
    }
}

TEST_F(DroverPack, SetRefusesWhatItCannotWrite) {
    struct Refusal {
        std::string settings; // empty: the skin has no settings.xml
        std::string set;
        int status;
        const char* message;
    };
    // Syntax problems with --set give status 2, before the skin is looked at. Problems with the
    // document give status 1.
    const std::string good = "<Application><User/></Application>";
    const std::vector<Refusal> cases = {
        {good, "User.Torrent", 2, "Section.Name=VALUE"},
        {good, "Torrent=a", 2, "Section.Name=VALUE"},
        {good, "Strings.Title=a", 2, "User or Option"},
        {good, "User.=a", 2, "letters, digits"},
        {good, "User.Save-Path=a", 2, "letters, digits"},
        {good, "User.A.B=a", 2, "letters, digits"},
        {good, "User.Torrent=a\nb", 2, "control byte 0x0A"},
        {good, "User.Torrent=a\x01", 2, "control byte 0x01"},
        {good, "User.Torrent=" + std::string(320, 'a'), 2, "longer than 319 bytes"},
        {good, "User." + std::string(310, 'N') + "=a", 2, "name is too long"},
        {"", "User.Torrent=a", 1, "no settings.xml"},
        {"<Settings><User/></Settings>", "User.Torrent=a", 1, "no Application element"},
        {"<Application><User><Torrent>x</User></Application>", "User.Torrent=a", 1, "not closed"},
    };
    for (const Refusal& test : cases) {
        // The folder is rebuilt for each case so the previous settings.xml does not linger.
        // other.bin keeps the folder present when a case writes no settings.
        fs::remove_all(temp.path() / "skin");
        writeFile(temp.path() / "skin" / "other.bin", "x");
        if (!test.settings.empty()) writeFile(temp.path() / "skin" / "settings.xml", test.settings);
        Outcome outcome = run(temp, {temp / "skin", "-o", temp / "branded", "--set", test.set});
        EXPECT_EQ(test.status, outcome.status) << test.set;
        EXPECT_NE(std::string::npos, outcome.err.find(test.message)) << outcome.err;
        // No refused case may leave a branded file.
        EXPECT_FALSE(fs::exists(temp.path() / "branded")) << test.set;
    }
}

} // namespace
