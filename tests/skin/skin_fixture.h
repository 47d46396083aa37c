// A small skin made by the tests: settings, options, strings in two
// languages, one dialog with a control of each kind and its images, and
// scripts; read from plain files or from a program packed by drover-pack.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/font.h"
#include "platform/messages.h"
#include "platform/window.h"
#include "runtime/vela-str.h"
#include "skin/bdialog.h"
#include "skin/ffscntnr.h"
#include "skin/script.h"
#include "skin/skin.h"
#include "tests/BASE/torrent_fixture.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace skintest {

namespace fs = std::filesystem;

// A 24-bit bitmap file of one colour.
inline std::string bitmapFile(int width, int height, uint8_t red, uint8_t green, uint8_t blue) {
    // Each row holds 3 bytes per pixel, rounded up to a multiple of four, so width 10 gives 30
    // bytes and a stride of 32.
    int stride = (3 * width + 3) & ~3;
    // A 14-byte file header plus a 40-byte info header come before the pixels, so a 10 x 8 picture
    // takes 54 + 32 * 8 = 310 bytes.
    int size = 54 + stride * height;
    std::string file(size, '\0');
    // Writes the value little-endian, lowest byte first, as the BMP headers need.
    auto put32 = [&](int at, uint32_t value) {
        for (int i = 0; i < 4; i++)
            file[at + i] = (char)(value >> (8 * i));
    };
    file[0] = 'B';
    file[1] = 'M';
    // Header fields by offset: total size at 2, pixel offset at 10, info header size at 12 + 2,
    // width and height at 18 and 22, one plane at 26 and 24 bits per pixel at 28; every other byte
    // and each row's padding stays zero from the string's initial fill.
    put32(2, size);
    put32(10, 54);
    put32(14, 40);
    put32(18, width);
    put32(22, height);
    file[26] = 1;
    file[28] = 24;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // Pixels are stored blue, green, red, so the arguments are written in reverse order.
            int at = 54 + y * stride + 3 * x;
            file[at] = (char)blue;
            file[at + 1] = (char)green;
            file[at + 2] = (char)red;
        }
    return file;
}

// Beside valid entries, the document holds cases the tests expect to fail: the option Fuzzy is
// neither yes nor no, OnlyUS has no DE string, the Widget element has no known type, the last
// Static has no ID, the Switch blend is Bogus, frame.jpg does not decode, and the Restyle and
// Broken scripts point at a missing or unnamed control.
inline const char* Settings = R"(<?xml version="1.0"?>
<Application>
  <User>
    <Torrent>album.torrent</Torrent>
    <SavePath>Down &amp; Out</SavePath>
    <Scale>1</Scale>
  </User>
  <Option>
    <StartMinimized>yes</StartMinimized>
    <Fuzzy>maybe</Fuzzy>
  </Option>
  <Language>
    <US>
      <Title>Hello {Test.Name}</Title>
      <Percent>{Test.Percent}</Percent>
      <OnlyUS>fallback</OnlyUS>
    </US>
    <DE>
      <Title>Hallo {Test.Name}</Title>
    </DE>
  </Language>
  <Dialog Name="Main">
    <General>
      <Title>Drover test</Title>
      <Refresh>40</Refresh>
      <Focus Rate="0.5" Percent="30"/>
      <Disabled>0</Disabled>
      <Style>MoveAll, AlwaysOnTop</Style>
      <Image Mode="Normal">bg.bmp</Image>
    </General>
    <Control>
      <Static ID="Caption">
        <Contents>Title</Contents>
        <Position X="2" Y="3"/>
        <Color Foreground="0x102030"/>
        <Font Name="Sans" Width="5" Height="9" Style="Bold Italic" Align="Right, CenterY"/>
        <Size Width="30" Height="10"/>
      </Static>
      <Button ID="Start">
        <Position X="5" Y="15"/>
        <Visible>1</Visible>
        <Type>Checkbox</Type>
        <Checked>0</Checked>
        <Image Mode="Normal">btn.bmp</Image>
        <Pulse Rate="1.5" Blend="Screen"/>
        <Switch Rate="0.25" Transition="Triangle" Blend="Bogus"/>
      </Button>
      <Progress ID="Bar">
        <Contents>Percent</Contents>
        <Position X="1" Y="25"/>
        <Edge Width="3"/>
        <AlphaInterpolate Window="7">1</AlphaInterpolate>
        <Image Mode="Full">bar.bmp</Image>
        <Image Mode="Empty">bar.bmp</Image>
      </Progress>
      <Animation ID="Spin">
        <Switch Rate="2" Mode="Value" Window="0.5" Blend="Multiply"/>
        <Image Frame="1" Start="0">frame.jpg</Image>
        <Image Frame="2" Start="50">frame.bmp</Image>
      </Animation>
      <Widget ID="Odd"/>
      <Static><Contents>Title</Contents></Static>
    </Control>
  </Dialog>
  <Script>
    <MainStartup><Command>startup</Command></MainStartup>
    <MainStart><Command>started {Test.Name}</Command></MainStart>
    <MainCheck><IsChecked ID="Start" SuccessScript="Yes" FailureScript="No"/><Command>not reached</Command></MainCheck>
    <MainYes><Command>checked</Command></MainYes>
    <MainNo><Command>unchecked</Command></MainNo>
    <MainRestyle>
      <Control><Static ID="Caption"><Position X="9"/><Visible>0</Visible></Static><Button ID="Nobody"><Visible>0</Visible></Button></Control>
      <General><Refresh>99</Refresh></General>
      <Command>restyled</Command>
    </MainRestyle>
    <MainBroken>
      <Control><Static><Position X="1"/></Static></Control>
      <Command>after broken</Command>
    </MainBroken>
  </Script>
</Application>
)";

// The skin's folder: the document and its images.
inline void writeSkin(const fs::path& folder, const std::string& settings = Settings) {
    // Only btn.bmp has an @2x file, so at scale 2 the button takes its 20 x 16 green picture while
    // bg.bmp must be scaled up; frame.jpg holds text, so decoding it fails.
    writeFile(folder / "settings.xml", settings);
    writeFile(folder / "bg.bmp", bitmapFile(40, 30, 10, 20, 30));
    writeFile(folder / "btn.bmp", bitmapFile(10, 8, 200, 0, 0));
    writeFile(folder / "btn@2x.bmp", bitmapFile(20, 16, 0, 200, 0));
    writeFile(folder / "bar.bmp", bitmapFile(20, 4, 0, 0, 200));
    writeFile(folder / "frame.bmp", bitmapFile(6, 6, 50, 50, 50));
    writeFile(folder / "frame.jpg", "not a picture");
}

// Keywords of the class Test: fixed values.
inline int testValue(ScriptList*, ScriptKeyword* keyword, const char* argument, void*, char* output,
                     int room) {
    // Returns "62.5" for a keyword named Percent and "Bob" for any other name, so {Test.Name}
    // expands to Bob; ScriptList_FormatValue writes the value into output within room bytes.
    char name[SCRIPT_NAME_SIZE];
    ScriptList_GetName(keyword, name, sizeof name);
    const char* value = String_Equal(name, "Percent") ? "62.5" : "Bob";
    return ScriptList_FormatValue(keyword, value, argument, output, room);
}

// Collects the "Command" steps that reach the application.
struct Commands {
    // Lock guards Seen because handler runs on script threads while the test thread reads through
    // has.
    std::mutex Lock;
    std::vector<std::string> Seen;

    // The context is the Commands object given to Skin_SetCommandHandler.
    static void handler(Skin*, void* context, const char* command) {
        auto* commands = (Commands*)context;
        std::lock_guard<std::mutex> hold(commands->Lock);
        commands->Seen.push_back(command);
    }
    // Returns true when any collected command equals the text exactly.
    bool has(const std::string& command) {
        std::lock_guard<std::mutex> hold(Lock);
        for (const std::string& seen : Seen)
            if (seen == command) return true;
        return false;
    }
};

// Waits (bounded) until the skin's scripts have all ended.
inline bool scriptsEnd(Skin* skin) {
    // The bound is 2000 rounds of 5 ms, about ten seconds plus pumping time; false means scripts
    // were still running.
    for (int i = 0; i < 2000; i++) {
        if (Skin_GetScriptThreads(skin) == 0) return true;
        // The caller is the window thread: scripts may wait for it.
        Platform_PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Changes the process-wide working folder for its lifetime; a plain-file FFS_Open resolves names
// against it.
class WorkingFolder {
  public:
    // previous is set before the change, so the destructor can go back to the folder in use
    // before.
    explicit WorkingFolder(const fs::path& folder) : previous(fs::current_path()) {
        fs::current_path(folder);
    }
    ~WorkingFolder() { fs::current_path(previous); }

  private:
    fs::path previous;
};

} // namespace skintest
