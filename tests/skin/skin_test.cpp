// The skin document as the program reads it, from plain files and from a
// program packed by drover-pack: settings, options and strings with their
// defaults and fallback language; a dialog built from the document onto a
// headless window; clicks, checks and scripts that change controls; skin
// errors that end a script and never the process.
#include "tests/skin/skin_fixture.h"

#include <cstdlib>

#include "skin/banim.h"
#include "skin/bbutton.h"
#include "skin/bprogress.h"
#include "skin/bstatic.h"
#include "skin/ffs-cmp2.h"

namespace {

using namespace skintest;
using fixture::TempFolder;

// Where the document comes from.
enum Source { PlainFiles, PackedProgram };

// Each test runs twice: once with the skin read from its folder as the working folder, and once
// from a program packed by drover-pack.
class SkinDocument : public testing::TestWithParam<Source> {
  protected:
    TempFolder temp;
    Skin* skin = nullptr;
    std::unique_ptr<WorkingFolder> inside;

    // The file system is opened before the skin exists, and the Test keyword is registered so
    // templates such as {Test.Name} can expand through testValue.
    void SetUp() override {
        writeSkin(temp.path() / "skin");
        if (GetParam() == PlainFiles) {
            inside = std::make_unique<WorkingFolder>(temp.path() / "skin");
            // The empty name with offset 0 reads from the working folder set on the line before.
            ASSERT_TRUE(FFS_Open("", 0, 1));
        } else {
            ASSERT_TRUE(pack());
        }
        Skin_Create(&skin);
        ScriptList* list = nullptr;
        Skin_GetScriptList(skin, &list);
        ScriptList_Add(list, "Test", "*", SCRIPT_ADD_KEYWORD, testValue);
        ASSERT_TRUE(Skin_Load(skin, nullptr, "settings.xml"));
    }
    // The skin is deleted before the file system it read from is closed, and the working folder is
    // restored last.
    void TearDown() override {
        Skin_Delete(&skin);
        FFS_Close();
        inside.reset();
    }
    // Builds a tiny shell program, asks drover-pack to attach the skin folder to it, then opens
    // the file system at the start offset that FFS_FindStart finds in the output; the tool's
    // output is discarded.
    bool pack() {
        const std::string program = temp / "drover", output = temp / "branded";
        writeFile(program, "#!/bin/sh\nexit 0\n");
        std::string command = std::string(DROVER_PACK_BINARY) + " '" + (temp / "skin") + "' -o '" +
                              output + "' --from '" + program + "' > /dev/null";
        int64_t start = 0;
        if (std::system(command.c_str()) != 0 || !FFS_FindStart(output.c_str(), &start) ||
            !FFS_Open(output.c_str(), start, 1))
            return false;
        // Registers the Comp2 codec's functions with the file system, which only happens on the
        // packed path.
        FFS_RegisterCodec("Comp2", "1.00", Comp2_Create, Comp2_Destroy, Comp2_Decode, Comp2_GetSize,
                          Comp2_Identify);
        return true;
    }
};

TEST_P(SkinDocument, SettingsAndOptionsWithTheirDefaults) {
    LogCapture log;
    char text[SKIN_TEXT_SIZE];
    // The name is given as savepath against the element SavePath, and the stored &amp; comes back
    // as a plain ampersand.
    ASSERT_TRUE(Skin_GetUserSetting(skin, "savepath", text, sizeof text));
    EXPECT_STREQ("Down & Out", text);
    EXPECT_FALSE(Skin_GetUserSetting(skin, "Missing", text, sizeof text));
    // A failed lookup leaves an empty string in the buffer.
    EXPECT_STREQ("", text);
    EXPECT_TRUE(log.has("Unable to find setting [Application.User.Missing]\n"));

    EXPECT_EQ(1, Skin_GetOptionBool(skin, "StartMinimized", 0));
    // Fuzzy holds maybe, which is neither yes nor no, so the caller's default comes back: 1 with
    // default 1, 0 with default 0.
    EXPECT_EQ(1, Skin_GetOptionBool(skin, "Fuzzy", 1));
    EXPECT_EQ(0, Skin_GetOptionBool(skin, "Fuzzy", 0));
    EXPECT_EQ(1, Skin_GetOptionBool(skin, "Absent", 1));
    EXPECT_TRUE(log.has("Unable to find option [Application.Option.Absent]\n"));
    // A value longer than the caller's buffer is refused, not cut.
    char small[5];
    // album.torrent has 13 characters and does not fit 5 bytes.
    EXPECT_FALSE(Skin_GetUserSetting(skin, "Torrent", small, sizeof small));
    EXPECT_STREQ("", small);
}

TEST_P(SkinDocument, StringsExpandInTheDialogsContextWithAFallbackLanguage) {
    LogCapture log;
    char text[SKIN_TEXT_SIZE];
    // An unregistered dialog is a skin error, not the end of the process.
    EXPECT_FALSE(Skin_GetString(skin, "Main", "Title", text, sizeof text));
    EXPECT_TRUE(log.has("Unable to find dialog [Main]\n"));

    Commands commands;
    Skin_SetCommandHandler(skin, "Main", &commands, Commands::handler);
    ASSERT_TRUE(Skin_GetString(skin, "Main", "Title", text, sizeof text));
    EXPECT_STREQ("Hello Bob", text);
    // After the switch to DE, strings present in DE are taken from DE, while OnlyUS, absent from
    // DE, falls back to the US entry.
    Skin_SetLanguage(skin, "DE");
    ASSERT_TRUE(Skin_GetString(skin, "Main", "Title", text, sizeof text));
    EXPECT_STREQ("Hallo Bob", text);
    ASSERT_TRUE(Skin_GetString(skin, "Main", "OnlyUS", text, sizeof text));
    EXPECT_STREQ("fallback", text);
    EXPECT_FALSE(Skin_GetString(skin, "Main", "Nowhere", text, sizeof text));
    EXPECT_TRUE(log.has("Unable to find string [DE][Nowhere]\n"));
    // An expansion that does not fit gives nothing rather than a cut text.
    EXPECT_FALSE(Skin_GetString(skin, "Main", "Title", text, 6));
    EXPECT_STREQ("", text);
    EXPECT_TRUE(log.has("Unable to script process [DE][Title]\n"));
}

// Builds a left-button pointer message of the given kind at (x, y), with all other fields zero.
PlatformMessage pointer(PlatformMessageKind kind, int x, int y) {
    PlatformMessage message = {};
    message.kind = kind;
    message.x = x;
    message.y = y;
    message.button = PLATFORM_BUTTON_LEFT;
    return message;
}

// The whole way: a dialog built from the document, its text expanded on the
// window, its button clicked by the pointer running a script.
TEST_P(SkinDocument, ADialogFromTheDocumentShowsTemplatesAndItsButtonRunsAScript) {
    // Headless UI and the box font engine keep the window and its text independent of a display
    // and of installed fonts.
    ASSERT_TRUE(PlatformUI_Start(PLATFORM_UI_HEADLESS, nullptr));
    PlatformFont_UseEngine(PLATFORM_FONT_BOXES);
    PlatformWindowSpec spec = {};
    spec.width = spec.height = 10;
    PlatformWindow* window = nullptr;
    ASSERT_TRUE(PlatformWindow_Create(
        &window, &spec, [](PlatformWindow*, const PlatformMessage*, void*) { return 0; }, nullptr));
    Commands commands;
    Skin_SetCommandHandler(skin, "Main", &commands, Commands::handler);
    ASSERT_TRUE(Skin_BindDialog(skin, window, "Main"));
    PlatformWindow_Show(window);
    PlatformWindow_Activate(window);
    // Pumps until no message is left, so the show and activate work is done before painting.
    while (Platform_PumpMessages() > 0) {
    }
    SkinDialog* main = Skin_FindDialog(skin, "Main");
    ASSERT_TRUE(BDialog_Paint(main->Window));
    // Controls[0] is Caption, the first control in the document.
    auto* caption = (BStatic*)main->Window->Controls[0].Object;
    EXPECT_STREQ("Hello Bob", caption->Text);

    // (7, 17) lies inside the Start button at (5, 15), which is 10 x 8 from btn.bmp; a move, a
    // press and a release make one click, which runs the MainStart script.
    for (PlatformMessageKind kind : {PLATFORM_MESSAGE_POINTER_MOVE, PLATFORM_MESSAGE_POINTER_PRESS,
                                     PLATFORM_MESSAGE_POINTER_RELEASE}) {
        PlatformMessage message = pointer(kind, 7, 17);
        ASSERT_TRUE(PlatformHeadless_Inject(window, &message));
    }
    while (Platform_PumpMessages() > 0) {
    }
    ASSERT_TRUE(scriptsEnd(skin));
    EXPECT_TRUE(commands.has("startup"));
    EXPECT_TRUE(commands.has("started Bob"));
    // The skin is reset before its window is deleted, and the font engine is restored before the
    // UI stops.
    Skin_Reset(skin);
    PlatformWindow_Delete(&window);
    PlatformFont_UseEngine(PLATFORM_FONT_DEFAULT);
    PlatformUI_Stop();
}

// Names each instance PlainFiles or PackedProgram instead of a number.
INSTANTIATE_TEST_SUITE_P(Sources, SkinDocument, testing::Values(PlainFiles, PackedProgram),
                         [](const testing::TestParamInfo<Source>& info) {
                             return info.param == PlainFiles ? "PlainFiles" : "PackedProgram";
                         });

// ---- A dialog built onto a headless window ---------------------------------------------

class SkinDialogTest : public testing::Test {
  protected:
    // The fixture reads plain files only; commands outlives each script run because TearDown
    // deletes the skin first.
    TempFolder temp;
    std::unique_ptr<WorkingFolder> inside;
    Skin* skin = nullptr;
    PlatformWindow* window = nullptr;
    Commands commands;

    // Same order as SkinDocument's plain-file path, with a 10 x 10 headless window and the command
    // handler set, which registers the dialog Main.
    void SetUp() override {
        writeSkin(temp.path() / "skin");
        inside = std::make_unique<WorkingFolder>(temp.path() / "skin");
        ASSERT_TRUE(FFS_Open("", 0, 1));
        ASSERT_TRUE(PlatformUI_Start(PLATFORM_UI_HEADLESS, nullptr));
        PlatformFont_UseEngine(PLATFORM_FONT_BOXES);
        PlatformWindowSpec spec = {};
        spec.title = "Skin";
        spec.width = 10;
        spec.height = 10;
        ASSERT_TRUE(PlatformWindow_Create(&window, &spec, passOn, nullptr));
        Skin_Create(&skin);
        ScriptList* list = nullptr;
        Skin_GetScriptList(skin, &list);
        ScriptList_Add(list, "Test", "*", SCRIPT_ADD_KEYWORD, testValue);
        ASSERT_TRUE(Skin_Load(skin, nullptr, "settings.xml"));
        Skin_SetCommandHandler(skin, "Main", &commands, Commands::handler);
    }
    // Teardown undoes SetUp in roughly reverse order: skin, window, font engine, UI, file system,
    // working folder.
    void TearDown() override {
        Skin_Delete(&skin);
        PlatformWindow_Delete(&window);
        PlatformFont_UseEngine(PLATFORM_FONT_DEFAULT);
        PlatformUI_Stop();
        FFS_Close();
        inside.reset();
    }
    static int passOn(PlatformWindow*, const PlatformMessage*, void*) { return 0; }

    SkinDialog* main() { return Skin_FindDialog(skin, "Main"); }
    // Walks the dialog's control list comparing IDs without case and casts the first match's
    // Object to T, without checking its kind; nullptr when no ID matches.
    template <typename T> T* control(const char* id) {
        for (SkinControl* c = main()->Controls; c; c = c->Next)
            if (String_EqualNoCase(c->Id, id)) return (T*)c->Object;
        return nullptr;
    }
};

TEST_F(SkinDialogTest, BuildsEveryControlFromTheDocument) {
    LogCapture log;
    ASSERT_TRUE(Skin_BindDialog(skin, window, "Main"));
    BDialog* dialog = main()->Window;
    EXPECT_EQ(40, dialog->RefreshMs);
    EXPECT_DOUBLE_EQ(0.5, dialog->FocusRate);
    EXPECT_DOUBLE_EQ(30, dialog->FocusPercent);
    EXPECT_EQ(1, dialog->MoveAll);
    EXPECT_EQ(0, dialog->Disabled);
    EXPECT_TRUE(log.has("Disable [0]\n"));
    // The dialog's width of 40 comes from bg.bmp, since the document gives no size.
    EXPECT_EQ(40, dialog->Width);
    char title[64];
    PlatformHeadless_GetTitle(window, title, sizeof title);
    EXPECT_STREQ("Drover test", title);

    // Four controls; the unknown element and the one without an ID are skin errors.
    EXPECT_EQ(4, dialog->ControlCount);
    // The Widget and the ID-less Static are logged and skipped, leaving Caption, Start, Bar and
    // Spin.
    EXPECT_TRUE(log.has("Unknown control type [Widget]\n"));
    EXPECT_TRUE(log.has("Control needs an ID [Main:Static]\n"));

    auto* caption = control<BStatic>("Caption");
    ASSERT_NE(nullptr, caption);
    // The document's 0x102030 is stored with its bytes reversed as 0x302010.
    EXPECT_EQ(0x302010u, caption->Colour);
    EXPECT_STREQ("Sans", caption->Face);
    EXPECT_EQ(5, caption->FontWidth);
    EXPECT_EQ(9, caption->FontHeight);
    EXPECT_EQ(3, caption->FontStyle);
    EXPECT_EQ(9, caption->Align);
    EXPECT_EQ(30, caption->BoxWidth);
    EXPECT_EQ(3, caption->Control.Y);

    auto* start = control<BButton>("Start");
    ASSERT_NE(nullptr, start);
    EXPECT_EQ(BBUTTON_CHECKBOX, start->Kind);
    EXPECT_EQ(0, start->Checked);
    // Start has no Size element, so its width of 10 comes from btn.bmp.
    EXPECT_EQ(10, start->Control.Width);
    EXPECT_DOUBLE_EQ(1.5, start->PulseRate);
    EXPECT_EQ(BLEND_SCREEN, start->PulseBlend);
    EXPECT_EQ(TRANSITION_TRIANGLE, start->SwitchTransition);
    // The bad Switch blend is logged while the Switch transition and the Pulse settings still
    // apply.
    EXPECT_TRUE(log.has("Unknown switch blend mode [Bogus]\n"));

    auto* bar = control<BProgress>("Bar");
    ASSERT_NE(nullptr, bar);
    EXPECT_EQ(3, bar->EdgeWidth);
    EXPECT_EQ(1, bar->AlphaInterpolate);
    EXPECT_EQ(7, bar->InterpolateWindow);

    auto* spin = control<BAnim>("Spin");
    ASSERT_NE(nullptr, spin);
    EXPECT_EQ(BANIM_VALUE, spin->Mode);
    EXPECT_EQ(BLEND_MULTIPLY, spin->Blend);
    EXPECT_DOUBLE_EQ(0.5, spin->Window);
    // Frame 1 is not a picture: logged, and only frame 2 exists.
    EXPECT_TRUE(log.has("Failed to decode jpg [frame.jpg]"));
    EXPECT_TRUE(log.has("No image found for [1/frame.jpg]\n"));
    EXPECT_EQ(2, BAnim_GetFrameCount(spin));

    // Each paint fills the controls from their strings.
    ASSERT_TRUE(BDialog_Paint(dialog));
    EXPECT_STREQ("Hello Bob", caption->Text);
    // Bar's Contents names the Percent string, whose {Test.Percent} expands to 62.5.
    EXPECT_DOUBLE_EQ(62.5, BProgress_GetValue(bar));

    // Binding starts the MainStartup script, so its command arrives once the scripts end.
    ASSERT_TRUE(scriptsEnd(skin));
    EXPECT_TRUE(commands.has("startup"));
}

TEST_F(SkinDialogTest, ADialogAtScaleTwoTakesDoubleImagesOrScalesUp) {
    // A scale set here takes effect over the document's Scale setting of 1.
    ASSERT_TRUE(Skin_SetScale(skin, 2)); // as `--scale 2` does, over the setting
    ASSERT_TRUE(Skin_BindDialog(skin, window, "Main"));
    SkinDialog* record = Skin_OpenDialog(skin, "Main");
    EXPECT_EQ(2, BDialog_GetScale(record->Window));
    // bg.bmp has no @2x file and is scaled up from 40 to 80.
    EXPECT_EQ(80, record->Window->Width); // bg.bmp scaled up
    auto* start = control<BButton>("Start");
    EXPECT_EQ(20, start->Control.Width); // btn@2x.bmp, green
    Bitmap* picture = start->Images[BBUTTON_MODE_NORMAL]->Image;
    EXPECT_EQ(200, Bitmap_PixelAt(picture, 0, 0)[1]);
    ASSERT_TRUE(scriptsEnd(skin));
}

TEST_F(SkinDialogTest, TheScaleSettingWinsOverTheScreen) {
    // The screen DPI is set only for the bind and reset to 0 afterwards; Scale 1 in the document
    // is still chosen.
    PlatformHeadless_SetScreenDpi(144); // a screen that alone would choose 2
    ASSERT_TRUE(Skin_BindDialog(skin, window, "Main"));
    PlatformHeadless_SetScreenDpi(0);
    EXPECT_EQ(1, Skin_GetScale(skin)); // <Scale>1</Scale>
    EXPECT_EQ(40, Skin_OpenDialog(skin, "Main")->Window->Width);
    ASSERT_TRUE(scriptsEnd(skin));
}

TEST_F(SkinDialogTest, ClicksAndChecksRunTheirScripts) {
    ASSERT_TRUE(Skin_BindDialog(skin, window, "Main"));
    // Pushing Start runs MainStart; Check runs IsChecked on Start, which is unchecked, so
    // FailureScript No runs and the Command after IsChecked is never reached.
    ASSERT_TRUE(Skin_Push(skin, "Main", "Start"));
    ASSERT_TRUE(Skin_RunScript(skin, window, "Main", "Check"));
    ASSERT_TRUE(scriptsEnd(skin));
    EXPECT_TRUE(commands.has("started Bob"));
    EXPECT_TRUE(commands.has("unchecked"));
    EXPECT_FALSE(commands.has("not reached"));

    // With Start checked, the same script takes SuccessScript Yes.
    Skin_SetChecked(skin, "Main", "Start", 1);
    ASSERT_TRUE(Skin_RunScript(skin, window, "Main", "Check"));
    ASSERT_TRUE(scriptsEnd(skin));
    EXPECT_TRUE(commands.has("checked"));

    // A push on an ID no control has registers it and does nothing else.
    LogCapture log;
    int before = main()->Window->ControlCount;
    ASSERT_TRUE(Skin_Push(skin, "Main", "Ghost"));
    EXPECT_TRUE(log.has("Unable to find ID for control [Ghost] - allocating\n"));
    EXPECT_EQ(before, main()->Window->ControlCount);
    // A push into a dialog that is not registered fails.
    EXPECT_FALSE(Skin_Push(skin, "Elsewhere", "Start"));
    ASSERT_TRUE(scriptsEnd(skin));
}

TEST_F(SkinDialogTest, ScriptsChangeBuiltControlsAndTheDialog) {
    ASSERT_TRUE(Skin_BindDialog(skin, window, "Main"));
    // Restyle moves and hides Caption, sets the refresh to 99 and refers to a button Nobody that
    // no control has.
    ASSERT_TRUE(Skin_RunScript(skin, window, "Main", "Restyle"));
    ASSERT_TRUE(scriptsEnd(skin));
    ASSERT_TRUE(commands.has("restyled"));
    auto* caption = control<BStatic>("Caption");
    EXPECT_EQ(9, caption->Control.X);
    EXPECT_EQ(3, caption->Control.Y); // an absent attribute keeps its value
    EXPECT_EQ(0, caption->Control.Visible);
    EXPECT_EQ(99, main()->Window->RefreshMs);
}

TEST_F(SkinDialogTest, SkinErrorsEndTheScriptNotTheProcess) {
    ASSERT_TRUE(Skin_BindDialog(skin, window, "Main"));
    LogCapture log;
    // Broken names a Static without an ID; the error ends that script before its Command, while
    // Skin_RunScript still returns true.
    ASSERT_TRUE(Skin_RunScript(skin, window, "Main", "Broken"));
    ASSERT_TRUE(Skin_RunScript(skin, window, "Nowhere", "Go"));
    ASSERT_TRUE(Skin_RunScript(skin, window, "Main", "Missing"));
    ASSERT_TRUE(scriptsEnd(skin));
    EXPECT_TRUE(log.has("Control needs an ID [Main:Static]\n"));
    EXPECT_FALSE(commands.has("after broken"));
    EXPECT_TRUE(log.has("Unable to find dialog [Nowhere]\n"));
    EXPECT_TRUE(log.has("Unable to find script [MainMissing]\n"));
    // A suffix that makes the name too long is cut to 79 characters.
    ASSERT_TRUE(Skin_RunScript(skin, window, "Main", std::string(100, 'x').c_str()));
    ASSERT_TRUE(scriptsEnd(skin));
    EXPECT_TRUE(log.has("Unable to find script [Main" + std::string(75, 'x') + "]\n"));
}

// Script threads change controls (and register new ones) while the window
// thread paints: every paint sees whole controls.
TEST_F(SkinDialogTest, ScriptThreadsChangeControlsWhileTheWindowPaints) {
    ASSERT_TRUE(Skin_BindDialog(skin, window, "Main"));
    // The startup script ends before the concurrent part begins.
    ASSERT_TRUE(scriptsEnd(skin));
    BDialog* dialog = main()->Window;
    std::atomic<bool> done{false};
    // Odd rounds set Start and even rounds set one of New0 to New49, which registers new IDs;
    // every third round sets the check.
    std::thread checker([&] {
        for (int i = 0; !done; i++) {
            Skin_SetChecked(skin, "Main",
                            i % 2 ? "Start" : ("New" + std::to_string(i % 50)).c_str(), i % 3 == 0);
            std::this_thread::yield();
        }
    });
    // Twenty rounds each start four scripts, alternating Check and Restyle, then paint ten times
    // while pumping messages.
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < 4; i++)
            Skin_RunScript(skin, window, "Main", i % 2 ? "Restyle" : "Check");
        for (int paint = 0; paint < 10; paint++) {
            EXPECT_TRUE(BDialog_Paint(dialog));
            Platform_PumpMessages();
        }
    }
    done = true;
    checker.join();
    ASSERT_TRUE(scriptsEnd(skin));
    // IDs registered by Skin_SetChecked add no built controls, so the count stays at 4, as with
    // Ghost above.
    EXPECT_EQ(4, dialog->ControlCount);
    EXPECT_STREQ("Hello Bob", control<BStatic>("Caption")->Text);
}

} // namespace
