// Installing into a prefix puts the packed program, the packer and tarn in
// bin/, the icon in the desktop's icon theme and a desktop entry that the
// desktop's own validator accepts.
#include <gtest/gtest.h>

#include <string>

#include "tests/interop/processes.h"

namespace {

namespace fs = std::filesystem;

#ifdef CMAKE_BINARY_FOLDER
// These constants are set only when the build defines the build folder. Otherwise both stay empty
// and the test stops at its first assertion.
const char BuildFolder[] = CMAKE_BINARY_FOLDER;
const char CMake[] = CMAKE_COMMAND_PATH;
#else
const char BuildFolder[] = "";
const char CMake[] = "";
#endif

TEST(DroverInstall, PrefixHoldsProgramsIconAndAValidDesktopEntry) {
    // An empty build folder fails here with the message, before cmake could be run with empty
    // arguments.
    ASSERT_NE(BuildFolder[0], '\0') << "drover is not part of this build";
    interop::TempFolder prefix("drover-install-");
    std::string log = (prefix / "install.log").string();
    // cmake --install copies the built targets under the temporary prefix. A non-zero status
    // prints the install log, and the 120-second limit bounds an install that hangs.
    ASSERT_EQ(
        interop::runToEnd({CMake, "--install", BuildFolder, "--prefix", prefix.path().string()},
                          log, interop::seconds(120)),
        0)
        << readFile(log);
    // Each program must exist and carry the owner's execute bit. A missing file stops the test,
    // since checking its permissions would mean nothing.
    for (const char* program : {"bin/drover", "bin/drover-pack", "bin/tarn"}) {
        fs::path path = prefix.path() / program;
        ASSERT_TRUE(fs::exists(path)) << program;
        EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none)
            << program;
    }
    // The icon must be longer than eight bytes and begin with the eight-byte PNG signature, so an
    // empty or non-PNG file fails.
    std::string png = readFile(prefix.path() / "share/icons/hicolor/32x32/apps/drover.png");
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    fs::path desktop = prefix.path() / "share/applications/drover.desktop";
    std::string entry = readFile(desktop);
    // These are substring checks: the entry launches drover with a %u argument, claims the torrent
    // MIME type and names the icon installed above.
    EXPECT_NE(entry.find("Exec=drover %u"), std::string::npos);
    EXPECT_NE(entry.find("MimeType=application/x-bittorrent;"), std::string::npos);
    EXPECT_NE(entry.find("Icon=drover"), std::string::npos);
    // The validator is looked for at a fixed path, and its absence fails the test instead of
    // skipping it.
    ASSERT_TRUE(fs::exists("/usr/bin/desktop-file-validate"))
        << "scripts/deps installs desktop-file-utils";
    std::string check = (prefix / "validate.log").string();
    // A zero status from the validator counts as acceptance; its log explains any rejection.
    EXPECT_EQ(interop::runToEnd({"/usr/bin/desktop-file-validate", desktop.string()}, check,
                                interop::seconds(30)),
              0)
        << readFile(check);
    // The installed program carries the sample skin: it lists its entries.
    std::string list = (prefix / "list.log").string();
    // drover-pack --list reads the installed drover and prints its packed entries. Finding
    // settings.xml shows the skin travelled with the installed program.
    ASSERT_EQ(interop::runToEnd({(prefix.path() / "bin/drover-pack").string(), "--list",
                                 (prefix.path() / "bin/drover").string()},
                                list, interop::seconds(30)),
              0);
    EXPECT_NE(readFile(list).find("settings.xml"), std::string::npos) << readFile(list);
}

} // namespace
