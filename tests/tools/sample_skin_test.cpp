// The sample skin as the program will meet it: its images made by the skin's
// own script into a temporary folder, packed by drover-pack, then read back
// from the container and checked with the skin engine's own reader and
// decoders: everything the document names is there and fits together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "runtime/xml.h"
#include "skin/bitmap.h"
#include "skin/ffs-cmp2.h"
#include "skin/ffscntnr.h"
#include "skin/icon.h"
#include "skin/jpeg.h"
#include "tests/BASE/torrent_fixture.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using fixture::TempFolder;

// Every keyword the program answers in a template; User and Language take
// any name.
const std::set<std::string> kKeywords = {
    "System.Random",        "System.Incrementor",  "System.Percent",    "System.OutputFile",
    "System.OutputPath",    "System.InstallFile",  "Overall.Percent",   "Download.Percent",
    "Scanning.Percent",     "Transfer.Speed",      "Transfer.SpeedUp",  "Transfer.DampedSpeed",
    "Transfer.TotalMBytes", "Transfer.MBytesLeft", "Transfer.TimeLeft",
};
// Classes listed here accept any name after the dot, so a template naming one of them passes even
// when the full keyword is not in kKeywords.
const std::set<std::string> kWildcardClasses = {"User", "Language"};

// What the program reads from the document: settings, options, and the
// scripts it starts by name.
const char* kUserSettings[] = {"Torrent",      "PromptForOutput", "SuggestedOutputPath",
                               "PromptOnExit", "AllowLocalIP",    "CacheSize",
                               "ReliableURL",  "FakeDownload",    "FakeInstaller"};
// Each name is looked up under "Application.Option." by ProgramFindsItsSettingsAndScripts, just as
// kUserSettings is looked up under "Application.User.".
const char* kOptions[] = {"UniqueName",
                          "Name",
                          "UseFastExtension",
                          "StartMinimized",
                          "MinimizeToTray",
                          "MinimizeOnClose",
                          "AppendTopLevelDirectory",
                          "SuggestOutputPath",
                          "AllowKickStart"};
// Each one must be the element name of a child of Application.Script, or
// ProgramFindsItsSettingsAndScripts fails for it.
const char* kEventScripts[] = {"MainStartup",       "MainInitializeComplete",
                               "MainCheckComplete", "MainDownloadComplete",
                               "MainNetworkError",  "MainClose",
                               "MainReset",         "MainShutdown",
                               "AboutShutdown"};

// Wraps text in single quotes for the shell and writes each embedded quote as '\'' (close, escaped
// quote, reopen). So "it's" becomes 'it'\''s', and the shell interprets no character in it.
std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Sends both stdout and stderr to run.log in the suite's temporary folder, replacing what the
// previous call wrote. Returns std::system's raw result, which is zero only when the command
// succeeded.
int runQuietly(const std::string& command, const TempFolder& temp) {
    return std::system((command + " > " + quote(temp / "run.log") + " 2>&1").c_str());
}

// Holds one decoded image. The deleter hands Bitmap_Destroy the pointer's address, and the null
// default means nothing is destroyed when no bitmap was made.
struct Decoded {
    std::unique_ptr<Bitmap, void (*)(Bitmap*)> bitmap{nullptr,
                                                      [](Bitmap* b) { Bitmap_Destroy(&b); }};
    // Filled by decode from Bitmap_GetSize; they stay zero when decoding fails before that point.
    int width = 0, height = 0;
};

// The image entries a dialog or a control names: (mode words, name).
struct ImageUse {
    // The dialog name for images in the General section, or the dialog name, a slash and the
    // control's ID attribute for images inside a control.
    std::string owner; // "Main", "Main/Close", ...
    // Entry name in the container, taken from the element's decoded text.
    std::string name;
    // True only when the Alpha attribute is exactly "1".
    bool alpha;
    // True for General-section images, false for images inside controls.
    bool dialog;
};

// temp and packed are static, so the skin is built and packed once in SetUpTestSuite and shared by
// every test. document and settingsText are loaded afresh in each test's SetUp.
struct SampleSkin : testing::Test {
    static inline TempFolder* temp = nullptr;
    static inline bool packed = false;
    XML* document = nullptr;
    std::string settingsText;

    // The images take a while to draw, and every test runs in a process of
    // its own: they are made once per version of the script and the
    // settings, into the working folder (under a temporary name, then
    // renamed, so parallel runs never see half a folder), and packed afresh.
    static std::string madeSkin() {
        // The cache key covers the script and the settings.xml beside it, so changing either one
        // gives a new folder name and a fresh build.
        const std::string script = readFile(SAMPLE_SKIN_SCRIPT);
        const std::string settings =
            readFile((fs::path(SAMPLE_SKIN_SCRIPT).parent_path() / "settings.xml").string());
        const std::string folder =
            "sample-skin-" + std::to_string(std::hash<std::string>{}(script + settings));
        // settings.xml under the final name marks a finished folder, because only a completed
        // rename puts anything at that name.
        if (fs::exists(fs::path(folder) / "settings.xml")) return folder;
        // The random suffix keeps concurrent builds from writing into one folder.
        const std::string making = folder + ".making-" + std::to_string(std::random_device{}());
        if (runQuietly(quote(PYTHON3_BINARY) + " " + quote(SAMPLE_SKIN_SCRIPT) + " " +
                           quote(making),
                       *temp) != 0)
            return "";
        // Errors are collected instead of thrown. Whether this step worked is judged only by the
        // final existence check.
        std::error_code error;
        fs::rename(making, folder, error); // another run may have been quicker
        // Removes the build folder when the rename lost the race. After a successful rename the
        // path no longer exists, and this does nothing.
        fs::remove_all(making, error);
        return fs::exists(fs::path(folder) / "settings.xml") ? folder : "";
    }

    static void SetUpTestSuite() {
        // Allocated here and deleted in TearDownTestSuite, so the folder and run.log outlive every
        // test of the suite.
        temp = new TempFolder();
        const std::string folder = madeSkin(), program = *temp / "drover-sample";
        // The && short-circuits: when the script failed, drover-pack never runs, and run.log still
        // holds the script's output for SetUp to print.
        packed = !folder.empty() && runQuietly(quote(DROVER_PACK_BINARY) + " " + quote(folder) +
                                                   " -o " + quote(program),
                                               *temp) == 0;
    }
    static void TearDownTestSuite() {
        delete temp;
        temp = nullptr;
    }

    void SetUp() override {
        // When building or packing failed, every test fails here and shows the log.
        ASSERT_TRUE(packed) << readFile(*temp / "run.log");
        const std::string program = *temp / "drover-sample";
        int64_t start = -1;
        // The container starts somewhere inside the packed program; FFS_Open is given the offset
        // found here.
        ASSERT_TRUE(FFS_FindStart(program.c_str(), &start));
        ASSERT_TRUE(FFS_Open(program.c_str(), start, 1));
        // Registered before the first read, so the codec is in place for settings.xml and every
        // image read afterwards.
        FFS_RegisterCodec("Comp2", "1.00", Comp2_Create, Comp2_Destroy, Comp2_Decode, Comp2_GetSize,
                          Comp2_Identify);
        // settingsText also keeps the raw text, for the regex and comment scans that look past
        // what the parser returns.
        ASSERT_TRUE(read("settings.xml", &settingsText));
        XML_Create(&document);
        ASSERT_TRUE(XML_LoadString(document, settingsText.c_str()));
    }
    void TearDown() override {
        // document is deleted only when SetUp got as far as creating it.
        if (document) XML_Delete(&document);
        // Runs even when SetUp stopped before FFS_Open succeeded.
        FFS_Close();
    }

    // Reads one whole entry of the global container opened in SetUp. The string is sized to the
    // entry first and filled in place, and success means FFS_Read returned exactly 1.
    static bool read(const std::string& name, std::string* content) {
        FFS* container = nullptr;
        int64_t size = 0;
        if (!FFS_GetGlobal(&container) || !FFS_GetSize(container, name.c_str(), &size))
            return false;
        content->assign((size_t)size, 0);
        return FFS_Read(container, name.c_str(), content->data(), size) == 1;
    }

    // The bitmap is owned by decoded before decoding starts, so it is destroyed even when decoding
    // fails. A name ending in ".jpg" (in any case) goes to the JPEG decoder, and every other name
    // goes to the BMP decoder.
    static bool decode(const std::string& name, Decoded* decoded) {
        std::string bytes;
        if (!read(name, &bytes)) return false;
        Bitmap* bitmap = nullptr;
        Bitmap_Create(&bitmap);
        decoded->bitmap.reset(bitmap);
        const auto* data = (const uint8_t*)bytes.data();
        const bool jpeg =
            name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".jpg") == 0;
        const int ok = jpeg ? Jpeg_DecodeToBitmap(bitmap, data, (int64_t)bytes.size())
                            : Bitmap_DecodeBMP(bitmap, data, (int64_t)bytes.size());
        int stride = 0;
        // The stride is fetched only because Bitmap_GetSize asks for it.
        return ok && Bitmap_GetSize(bitmap, &decoded->width, &decoded->height, &stride);
    }

    // Collects the direct children in document order. The loop stops as soon as a call fails or
    // yields no node.
    std::vector<XMLNode*> children(XMLNode* node) {
        std::vector<XMLNode*> list;
        XMLNode* child = nullptr;
        for (int ok = XML_FirstChild(document, node, &child); ok && child;
             ok = XML_NextSibling(document, child, &child))
            list.push_back(child);
        return list;
    }
    // An unknown path gives an empty list, so the callers' loops simply do nothing.
    std::vector<XMLNode*> childrenOf(const char* path) {
        XMLNode* node = nullptr;
        if (!XML_FindPath(document, path, &node)) return {};
        return children(node);
    }
    // Gives an empty string when the reader returns no name.
    std::string name(XMLNode* node) {
        const char* text = nullptr;
        XML_GetName(document, node, &text);
        return text ? text : "";
    }
    // Entity references are decoded into a 1024-byte buffer, which bounds the result. A node
    // without text gives "".
    std::string text(XMLNode* node) {
        const char* raw = nullptr;
        XML_GetText(document, node, &raw);
        char decoded[1024] = "";
        if (raw) XML_Decode(raw, decoded, sizeof decoded);
        return decoded;
    }
    // The buffer starts empty, so the result is "" when the call writes nothing into it.
    std::string attribute(XMLNode* node, const char* key) {
        char value[320] = "";
        XML_GetAttribute(document, node, key, value, sizeof value);
        return value;
    }
    // Returns the first Dialog child of Application whose Name attribute matches exactly, or null.
    XMLNode* dialog(const std::string& wanted) {
        for (XMLNode* node : childrenOf("Application"))
            if (name(node) == "Dialog" && attribute(node, "Name") == wanted) return node;
        return nullptr;
    }
    // Element names are compared here without regard to case, unlike dialog names; the first match
    // wins.
    XMLNode* section(XMLNode* dialogNode, const char* wanted) {
        for (XMLNode* node : children(dialogNode))
            if (strcasecmp(name(node).c_str(), wanted) == 0) return node;
        return nullptr;
    }

    // Every Image element of every dialog, grouped by who owns it.
    std::vector<ImageUse> imageUses() {
        // For each dialog, the General images are gathered before its control images, and controls
        // follow document order.
        std::vector<ImageUse> uses;
        for (XMLNode* node : childrenOf("Application")) {
            if (name(node) != "Dialog") continue;
            const std::string dialogName = attribute(node, "Name");
            for (XMLNode* item : children(section(node, "General")))
                if (name(item) == "Image")
                    uses.push_back({dialogName, text(item), attribute(item, "Alpha") == "1", true});
            for (XMLNode* control : children(section(node, "Control")))
                for (XMLNode* item : children(control))
                    if (name(item) == "Image")
                        uses.push_back({dialogName + "/" + attribute(control, "ID"), text(item),
                                        attribute(item, "Alpha") == "1", false});
        }
        return uses;
    }

    // Every template text: each language's strings and each script step's text.
    std::vector<std::pair<std::string, std::string>> templates() {
        // Each pair holds a label for failure messages (the language or script element name, a dot
        // and the child's name) and the child's decoded text.
        std::vector<std::pair<std::string, std::string>> list;
        for (XMLNode* language : childrenOf("Application.Language"))
            for (XMLNode* string : children(language))
                list.push_back({name(language) + "." + name(string), text(string)});
        for (XMLNode* script : childrenOf("Application.Script"))
            for (XMLNode* step : children(script))
                list.push_back({name(script) + "." + name(step), text(step)});
        return list;
    }
};

TEST_F(SampleSkin, EveryImageIsPackedDecodesAndSharesItsOwnersSize) {
    // Maps each owner to the size of its first image; every later image of that owner is compared
    // against it.
    std::map<std::string, std::pair<int, int>> ownerSize;
    const std::vector<ImageUse> uses = imageUses();
    // A floor on the count, so a document whose image entries went missing cannot pass by checking
    // nothing.
    ASSERT_GT(uses.size(), 50u);
    for (const ImageUse& use : uses) {
        Decoded image;
        ASSERT_TRUE(decode(use.name, &image)) << use.owner << ": " << use.name;
        // A dialog's images and masks, and all images and masks of one
        // control, have one size: the skin engine stops on a mismatch.
        auto [known, fresh] = ownerSize.try_emplace(use.owner, image.width, image.height);
        // For an owner's first image this compares the entry with itself; only later images can
        // differ.
        EXPECT_EQ(known->second, std::make_pair(image.width, image.height))
            << use.owner << ": " << use.name;
        // The high-density variant is the same picture at twice the size.
        const size_t dot = use.name.rfind('.');
        Decoded doubled;
        const std::string name2x = use.name.substr(0, dot) + "@2x" + use.name.substr(dot);
        ASSERT_TRUE(decode(name2x, &doubled)) << name2x;
        EXPECT_EQ(std::make_pair(2 * image.width, 2 * image.height),
                  std::make_pair(doubled.width, doubled.height))
            << name2x;
    }
    // Main's images must be 420 by 260 pixels, and About must own at least one image.
    EXPECT_EQ(std::make_pair(420, 260), ownerSize["Main"]);
    EXPECT_TRUE(ownerSize.count("About"));
}

TEST_F(SampleSkin, MainWindowIsShapedAndTheBarFillsLeftToRight) {
    Decoded mask, flow, move;
    ASSERT_TRUE(decode("main_mask.bmp", &mask));
    // Rounded corners are cut (black), the panel itself is kept (white).
    for (auto [x, y] : {std::pair{0, 0}, {419, 0}, {0, 259}, {419, 259}})
        EXPECT_EQ(0, *Bitmap_PixelAt(mask.bitmap.get(), x, y)) << x << "," << y;
    // The centre and the middle of the top edge must be kept, so only the corners are cut.
    EXPECT_EQ(255, *Bitmap_PixelAt(mask.bitmap.get(), 210, 130));
    EXPECT_EQ(255, *Bitmap_PixelAt(mask.bitmap.get(), 210, 0));

    // The title bar drags the window, the rest does not.
    ASSERT_TRUE(decode("main_move.bmp", &move));
    // The test treats values above 126 as set. A point in the title area at y 20 must be set, and
    // one in the middle at y 130 must not be.
    EXPECT_GT(*Bitmap_PixelAt(move.bitmap.get(), 200, 20), 126);
    EXPECT_LE(*Bitmap_PixelAt(move.bitmap.get(), 200, 130), 126);

    ASSERT_TRUE(decode("bar_flow.bmp", &flow));
    // Each row must never drop in value from left to right, must start at 0 and must end at 250 or
    // more. The ASSERT stops at the first step that goes back, so one bad row does not flood the
    // output.
    for (int y = 0; y < flow.height; y++) {
        for (int x = 1; x < flow.width; x++)
            ASSERT_LE(*Bitmap_PixelAt(flow.bitmap.get(), x - 1, y),
                      *Bitmap_PixelAt(flow.bitmap.get(), x, y))
                << x << "," << y;
        EXPECT_EQ(0, *Bitmap_PixelAt(flow.bitmap.get(), 0, y));
        EXPECT_GE(*Bitmap_PixelAt(flow.bitmap.get(), flow.width - 1, y), 250);
    }
}

TEST_F(SampleSkin, IconHoldsThreeBitmapSizes) {
    std::string bytes;
    ASSERT_TRUE(read("logo.ico", &bytes));
    const auto* data = (const uint8_t*)bytes.data();
    IconFile* icon = nullptr;
    IconFile_Create(&icon);
    ASSERT_TRUE(IconFile_Load(icon, data, (int64_t)bytes.size()));
    std::set<int> widths;
    IconImage* image = nullptr;
    for (int ok = IconFile_FirstImage(icon, &image); ok && image;
         ok = IconFile_NextImage(icon, &image)) {
        int width = 0, height = 0, depth = 0;
        ASSERT_TRUE(IconImage_GetSize(icon, image, &width, &height, &depth));
        EXPECT_EQ(width, height);
        widths.insert(width);
    }
    // Three directory entries, none skipped as a PNG member.
    EXPECT_EQ(3, icon->Count);
    EXPECT_EQ((std::set<int>{16, 32, 48}), widths);
    // Destroyed before IconFile_DecodeLargest, which is given the raw bytes and not this object.
    IconFile_Destroy(&icon);

    PlatformIcon* largest = nullptr;
    ASSERT_TRUE(IconFile_DecodeLargest(data, (int64_t)bytes.size(), &largest));
    // Of the three sizes, the 48-pixel image must be the one picked.
    EXPECT_EQ(48, largest->width);
    PlatformIcon_Destroy(&largest);
}

TEST_F(SampleSkin, TemplatesUseOnlyKnownKeywords) {
    // Matches "{Class.Name}" with an optional tail of characters that are neither braces nor
    // spaces before the closing brace. Group 1 is the class, and group 2 is the name, which may
    // hold dots but must end in a letter or digit. For "{Transfer.Speed,k}", group 1 is
    // "Transfer", group 2 is "Speed", and ",k" falls in the tail.
    const std::regex keyword(R"(\{([A-Za-z0-9]+)\.([A-Za-z0-9.]*[A-Za-z0-9])[^{}\s]*\})");
    int found = 0;
    for (const auto& [where, text] : templates()) {
        for (std::sregex_iterator it(text.begin(), text.end(), keyword), end; it != end; ++it) {
            const std::string className = (*it)[1], full = className + "." + (*it)[2].str();
            EXPECT_TRUE(kKeywords.count(full) || kWildcardClasses.count(className))
                << where << ": " << it->str();
            found++;
        }
    }
    // Proves the pattern matched at all, so a change that hides every keyword cannot pass unseen.
    EXPECT_GT(found, 10);
}

TEST_F(SampleSkin, LanguagesHaveTheSameStringsAndControlsNameThem) {
    std::map<std::string, std::set<std::string>> strings;
    for (XMLNode* language : childrenOf("Application.Language"))
        for (XMLNode* string : children(language))
            strings[name(language)].insert(name(string));
    // There must be exactly two languages, one of them US. Every language is compared with US, so
    // a string missing from or added to one fails with that language's code.
    ASSERT_EQ(2u, strings.size());
    ASSERT_TRUE(strings.count("US"));
    for (const auto& [code, names] : strings)
        EXPECT_EQ(strings["US"], names) << code;

    // The strings controls show and scripts switch to exist.
    std::vector<std::string> named;
    // The Contents of each control, as the parser sees them.
    for (XMLNode* node : childrenOf("Application"))
        if (name(node) == "Dialog")
            for (XMLNode* control : children(section(node, "Control")))
                for (XMLNode* item : children(control))
                    if (name(item) == "Contents") named.push_back(text(item));
    // A raw-text scan that catches Contents elements anywhere in the document, including outside
    // controls. Names found both ways are simply checked twice.
    const std::regex contents(R"(<Contents>([^<]*)</Contents>)");
    for (std::sregex_iterator it(settingsText.begin(), settingsText.end(), contents), end;
         it != end; ++it)
        named.push_back((*it)[1]);
    // Each name must be a string of US and therefore, by the check above, of every language.
    for (const std::string& string : named)
        EXPECT_TRUE(strings["US"].count(string)) << string;
}

TEST_F(SampleSkin, ProgramFindsItsSettingsAndScripts) {
    // Each prefix is joined to each name, giving paths such as "Application.User.Torrent".
    const std::pair<const char*, std::vector<const char*>> wanted[] = {
        {"Application.User.", {std::begin(kUserSettings), std::end(kUserSettings)}},
        {"Application.Option.", {std::begin(kOptions), std::end(kOptions)}},
    };
    for (const auto& [prefix, names] : wanted)
        for (const char* setting : names) {
            XMLNode* node = nullptr;
            EXPECT_TRUE(XML_FindPath(document, (prefix + std::string(setting)).c_str(), &node))
                << prefix << setting;
        }
    // The program's events, and a script for every button click.
    std::set<std::string> scripts;
    for (XMLNode* script : childrenOf("Application.Script"))
        scripts.insert(name(script));
    // Each event needs a script element of exactly that name.
    for (const char* event : kEventScripts)
        EXPECT_TRUE(scripts.count(event)) << event;
    for (const char* dialogName : {"Main", "About"}) {
        for (XMLNode* control : children(section(dialog(dialogName), "Control"))) {
            if (name(control) != "Button") continue;
            // A button's script is named by the dialog name followed by the button's ID, so a Main
            // button with ID "Close" needs a script named "MainClose".
            EXPECT_TRUE(scripts.count(dialogName + attribute(control, "ID")))
                << dialogName << attribute(control, "ID");
        }
    }
}

// The document reader ends a comment at its first '>': markup written inside
// a comment would come back to life as elements (a step the skin meant to
// leave out would run).
TEST_F(SampleSkin, CommentsHoldNoMarkup) {
    // Each search resumes past the previous "<!--", and an opener with no "-->" after it fails at
    // once.
    for (size_t at = settingsText.find("<!--"); at != std::string::npos;
         at = settingsText.find("<!--", at + 4)) {
        size_t end = settingsText.find("-->", at);
        ASSERT_NE(std::string::npos, end);
        // The body excludes the four opener characters and the closer; a '<' or '>' anywhere in it
        // fails.
        const std::string comment = settingsText.substr(at + 4, end - at - 4);
        EXPECT_EQ(std::string::npos, comment.find_first_of("<>")) << comment;
    }
}

} // namespace
