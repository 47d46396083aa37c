/*
 * Runs one skin-drawn download: a controller owns the skin document, the main window, the tray
 * menu and at most one transfer. Settings come from overrides named "User.<name>" before the skin
 * document. SkinDL_OpenWindow binds the skin, stacks MainWindow_Proc above it and calls
 * SkinDL_Setup. Setup fills the torrent options and command line, then hands SkinDL_Start to a
 * set-up thread, or in demo mode lets the timer fake progress. Other threads reach the window only
 * by posted messages, and Lock guards Window, Transfer, Overrides and the tooltip lines. Teardown
 * joins the set-up thread, waits for scripts, stops the transfer, then deletes the skin before the
 * window.
 */
#include "CLIENT/skindl.h"

#include <algorithm>

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/engine.h"
#include "BASE/kickstrt.h"
#include "BASE/manager.h"
#include "BASE/torrent.h"
#include "BASE/trafshap.h"
#include "BASE/urllist.h"
#include "CLIENT/about.h"
#include "CLIENT/skinkeys.h"
#include "CLIENT/trnthlpr.h"
#include "SHARED/mintray.h"
#include "SHARED/tshlpr.h"
#include "platform/dialog.h"
#include "platform/icon.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/window.h"
#include "runtime/random.h"
#include "runtime/vela-core.h"
#include "runtime/winhelpr.h"
#include "runtime/xml.h"
#include "skin/ffscntnr.h"
#include "skin/icon.h"
#include "skin/skin.h"

// Its address, stored as ClassHandle, is what SkinDL_FromContext compares a context's first
// pointer against.
static const char SkinDLTag[] = "skindl.cpp";

namespace {

const char MainDialog[] = "Main";
// Copied into Version at creation; it follows the skin's "Name" on the tooltip's first line.
const char DefaultVersion[] = "0.845";

// ---- Settings: overrides rank above the skin document ------------------------------------

// A user setting: the override "User.<name>" when set, else the document's.
int userSetting(SkinDL* controller, const char* name, char* buffer, int size) {
    char key[SKINDL_NAME_SIZE];
    // Looks up "User." + name, e.g. "User.SavePath". When that key does not fit or has no
    // override, the skin document's own user setting answers.
    if (String_Format(key, sizeof key, "User.%s", name) > 0 &&
        SkinDL_GetOverride(controller, key, buffer, size))
        return 1;
    return Skin_GetUserSetting(controller->Document, name, buffer, size);
}

int userSettingIs(SkinDL* controller, const char* name, const char* value) {
    char text[SKINDL_VALUE_SIZE];
    // False when the setting is absent; otherwise the match ignores case, so "True" equals "TRUE".
    return userSetting(controller, name, text, sizeof text) && String_EqualNoCase(text, value);
}

int userSettingBool(SkinDL* controller, const char* name, int defaultValue) {
    char text[SKINDL_VALUE_SIZE];
    int value = defaultValue;
    // defaultValue comes back when neither source has the setting; otherwise the text is parsed
    // with it as the fallback.
    if (userSetting(controller, name, text, sizeof text)) String_ToBool(text, &value, defaultValue);
    return value;
}

int hasUserSetting(SkinDL* controller, const char* name) {
    char value[SKINDL_VALUE_SIZE];
    // Presence only: the value is never inspected, so "NoPeer" set to "false" still counts.
    return userSetting(controller, name, value, sizeof value);
}

void runScript(SkinDL* controller, const char* suffix) {
    // Runs the Main dialog's script named by suffix, e.g. "NetworkError".
    Skin_RunScript(controller->Document, controller->Window, MainDialog, suffix);
}

int postToWindow(SkinDL* controller, const PlatformMessage& message) {
    // The lock keeps closeWindow from clearing Window mid-post; once it has, posting returns 0.
    std::lock_guard<std::mutex> hold(controller->Lock);
    return controller->Window && PlatformWindow_Post(controller->Window, &message);
}

int postUser(SkinDL* controller, intptr_t what) {
    PlatformMessage message = {};
    message.kind = PLATFORM_MESSAGE_USER;
    message.value1 = what;
    return postToWindow(controller, message);
}

int postSystemCommand(SkinDL* controller, int command) {
    PlatformMessage message = {};
    message.kind = PLATFORM_MESSAGE_SYSTEM_COMMAND;
    message.value1 = command;
    return postToWindow(controller, message);
}

// ---- Engine access ------------------------------------------------------------------------

BitBase* swarmOf(Base* base) {
    const BasePartOps* ops = nullptr;
    void* part = nullptr;
    // Null without a base or when the base has no swarm part; the part's ops are not needed.
    if (!base || !Base_GetPart(base, BASE_PART_SWARM, &ops, &part)) return nullptr;
    return (BitBase*)part;
}

Base* baseOf(SkinDLTransfer* transfer) {
    // The set-up thread stores Object only after Torrent_Setup succeeds, so this is null before
    // then.
    ManagerObject* object = transfer ? transfer->Object.load() : nullptr;
    Base* base = nullptr;
    if (!object || !Manager_GetObjectBase(transfer->Engine, object, &base)) return nullptr;
    return base;
}

// ---- Transfer preparation ---------------------------------------------------------------

// The save folder and whether to ask, from the settings and overrides.
void chooseSaveFolder(SkinDL* controller, TorrentOptions* options) {
    char text[SKINDL_VALUE_SIZE];
    // Precedence: SuggestedOutputPath, expanded, sets a starting folder; SavePath replaces it and
    // turns prompting off; otherwise PromptForOutput decides.
    if (userSetting(controller, "SuggestedOutputPath", text, sizeof text)) {
        char expanded[TORRENT_PATH_SIZE];
        if (SkinDL_ExpandFolder(text, expanded, sizeof expanded))
            String_Copy(options->SaveFolder, expanded, sizeof options->SaveFolder);
    }
    if (userSetting(controller, "SavePath", text, sizeof text)) {
        options->PromptForLocation = 0;
        // A SavePath that fails to normalise keeps the suggested folder but still turns prompting
        // off.
        if (Path_Normalize(text, sizeof text, 1))
            String_Copy(options->SaveFolder, text, sizeof options->SaveFolder);
        return;
    }
    // Read from the document only, not the overrides. When it is absent the options keep their
    // defaults.
    if (!Skin_GetUserSetting(controller->Document, "PromptForOutput", text, sizeof text)) return;
    if (String_EqualNoCase(text, "TRUE")) {
        options->PromptForLocation = 1;
        return;
    }
    // Any value other than TRUE means no prompt and a save into the temporary folder.
    options->PromptForLocation = 0;
    if (!System_GetTempFolder(options->SaveFolder, sizeof options->SaveFolder))
        Debug_Print("Unable to find the temporary folder\n");
}

void configureCache(SkinDL* controller, Manager* engine) {
    char text[SKINDL_VALUE_SIZE];
    int64_t wanted = 0, current = 0;
    // Without CacheSize, wanted stays 0.
    if (userSetting(controller, "CacheSize", text, sizeof text)) wanted = String_ToInt(text);
    Cache* cache = Manager_GetCache(engine);
    if (!cache) return;
    // Only grows the cache: with a current size of 128, a CacheSize of 64 changes nothing and 256
    // sets 256.
    Cache_GetSize(cache, &current);
    // The cache is on whenever its size is not 0.
    if (wanted > current) Cache_SetSize(cache, wanted);
}

// "Rivulet /MetaURL <torrent>" (/MetaFile for a file on disk) and the
// switches of the overrides; every value is quoted as a field, so spaces or
// "/x" words inside stay one value.
int buildCommandLine(SkinDL* controller, const char* torrent, char* line, int size) {
    char field[SKINDL_COMMAND_SIZE], value[SKINDL_VALUE_SIZE];
    int url =
        String_StartsWithNoCase(torrent, "http://") || String_StartsWithNoCase(torrent, "https://");
    if (!Platform_QuoteField(torrent, field, sizeof field) ||
        String_Format(line, size, "Rivulet %s %s", url ? "/MetaURL" : "/MetaFile", field) <= 0)
        return 0;
    // These switches follow presence only, as hasUserSetting ignores the value.
    if (hasUserSetting(controller, "NoReliable")) String_AppendBounded(line, " /NORELIABLE", size);
    if (hasUserSetting(controller, "NoPeer")) String_AppendBounded(line, " /NOPEER", size);
    // The MaxPeers text is passed on quoted but otherwise unchecked; a quoting failure rejects the
    // whole line.
    if (userSetting(controller, "MaxPeers", value, sizeof value)) {
        if (!Platform_QuoteField(value, field, sizeof field)) return 0;
        String_AppendBounded(line, " /MAXPEERS ", size);
        String_AppendBounded(line, field, size);
    }
    // The bounded appends cut rather than fail, so a line that fills the buffer is taken as cut.
    // With size 10, 8 characters pass and 9 fail.
    return String_Length(line) < size - 1;
}

void fillOptions(SkinDL* controller, SkinDLTransfer* transfer) {
    TorrentOptions* options = transfer->Options;
    // Bind address and port come from the engine; a "Port" setting replaces the port later in
    // SkinDL_Setup.
    Manager_GetBindAddress(transfer->Engine, options->BindAddress);
    int port = 0;
    if (Manager_GetPort(transfer->Engine, &port)) options->Port = port;
    // Both options default to on when the document lacks them.
    options->AppendTopDirectory =
        Skin_GetOptionBool(controller->Document, "AppendTopLevelDirectory", 1);
    options->SuggestOutputPath = Skin_GetOptionBool(controller->Document, "SuggestOutputPath", 1);
}

// ---- Set-up thread ------------------------------------------------------------------------

void enableKickstart(SkinDL* controller) {
    // Off unless the document allows it. Without a kickstart object or a resume folder, only a
    // debug line results.
    if (!Skin_GetOptionBool(controller->Document, "AllowKickStart", 0)) return;
    Kickstart* kickstart = Manager_GetKickstart(controller->Transfer->Engine);
    char folder[KICKSTART_PATH_SIZE];
    if (!kickstart || !SkinDL_ResumeFolder(folder, sizeof folder)) {
        Debug_Print("Unable to use resume files\n");
        return;
    }
    Kickstart_SetFolder(kickstart, folder);
    // Resume data covers the torrent files and the engine file, kept under SkinDL_ResumeFolder.
    Kickstart_SetKinds(kickstart, KICKSTART_TORRENT_FILES | KICKSTART_ENGINE_FILE);
    Kickstart_Enable(kickstart, 1);
}

void addReliable(SkinDL* controller, Base* base) {
    char url[SKINDL_VALUE_SIZE];
    URLList* reliables = nullptr;
    // A missing or empty ReliableURL adds nothing; otherwise the URL goes into the content's
    // reliable list.
    if (!userSetting(controller, "ReliableURL", url, sizeof url) || !url[0]) return;
    if (Content_GetReliables(Base_GetContent(base), &reliables) && reliables)
        URLList_Add(reliables, url);
}

void applyThrottles(SkinDL* controller) {
    char text[SKINDL_VALUE_SIZE];
    // A direction argument of 0 is upload and 1 is download. Both take kB/s and act only once
    // SkinDL_Start has configured shaping.
    if (userSetting(controller, "UpThrottle", text, sizeof text))
        SkinDL_SetRateLimit(controller, 0, (int)String_ToInt(text));
    if (userSetting(controller, "DownThrottle", text, sizeof text))
        SkinDL_SetRateLimit(controller, 1, (int)String_ToInt(text));
}

void setupFailed(SkinDL* controller, const char* script) {
    SkinDLTransfer* transfer = controller->Transfer;
    // Failed is set before the state change, whose tray refresh is posted to the window thread.
    transfer->Failed = 1;
    SkinDL_SetState(controller, SKINDL_STATE_FAILED);
    // A set-up cancelled because the program closes tells the skin nothing.
    if (script && !transfer->Options->Cancelled.load()) runScript(controller, script);
}

void setupThread(void* argument) {
    // Runs SkinDL_Start, file check included, off the window thread so the window keeps answering.
    SkinDL_Start((SkinDL*)argument);
}

// ---- Window ------------------------------------------------------------------------------

void loadIcons(SkinDL* controller, PlatformWindow* window) {
    uint8_t* buffer = nullptr;
    int64_t size = 0;
    // The icon comes from the skin's "logo.ico"; without it the window keeps its default.
    if (!Skin_LoadFile(controller->Document, "logo.ico", &buffer, &size)) {
        Debug_Print("Unable to locate default icon\n");
        return;
    }
    IconFile* file = nullptr;
    IconImage *largest = nullptr, *smallest = nullptr;
    IconFile_Create(&file);
    // The largest image becomes the big window icon and the tray icon, the smallest the small one.
    // Both stay in the controller until SkinDL_Destroy.
    if (!IconFile_Load(file, buffer, size) || !IconFile_Largest(file, &largest) ||
        !IconFile_Smallest(file, &smallest) ||
        !IconImage_MakeIcon(file, largest, &controller->BigIcon) ||
        !IconImage_MakeIcon(file, smallest, &controller->SmallIcon)) {
        Debug_Print("Unable to load icon buffer\n");
    } else {
        PlatformWindowIcon icons[2] = {
            {controller->BigIcon->width, controller->BigIcon->height, controller->BigIcon->pixels},
            {controller->SmallIcon->width, controller->SmallIcon->height,
             controller->SmallIcon->pixels}};
        PlatformWindow_SetIcon(window, icons, 2);
        MinTray_SetIcon(controller->Tray, &icons[0]);
    }
    IconFile_Destroy(&file);
    MEMORY_FREE(buffer, size + 1);
}

void centreOnScreen(PlatformWindow* window) {
    int screenWidth, screenHeight, x, y, width, height;
    // Example: a 1920×1080 screen and a 400×300 window give (760, 390). Nothing moves when either
    // size is unknown.
    if (PlatformUI_ScreenSize(&screenWidth, &screenHeight) &&
        PlatformWindow_GetRect(window, &x, &y, &width, &height))
        PlatformWindow_Move(window, (screenWidth - width) / 2, (screenHeight - height) / 2);
}

// Before the skin takes the window over, nothing handles its messages.
int emptyProcedure(PlatformWindow*, const PlatformMessage*, void*) {
    return 0;
}

// The window goes: the skin hears "MainShutdown", the modal loop ends. The
// window itself is deleted after the skin's script threads have ended.
void closeWindow(SkinDL* controller, PlatformWindow* window) {
    // An about box open over the window runs a loop inside this one: it goes first.
    if (PlatformWindow* about = About_GetWindow()) {
        PlatformMessage close = {};
        close.kind = PLATFORM_MESSAGE_CLOSE;
        PlatformWindow_Post(about, &close);
    }
    // The timer stops first, so no SkinDL_Tick runs while the skin shuts down.
    PlatformWindow_KillTimer(window, SKINDL_TIMER_ID);
    Skin_Shutdown(controller->Document, window, MainDialog);
    {
        std::lock_guard<std::mutex> hold(controller->Lock);
        // Cleared under Lock, so from now on postToWindow on other threads finds null and posts
        // nothing.
        controller->Window = nullptr;
    }
    // The transfer keeps its own copy of the window for Torrent_Setup; that copy is cleared too.
    if (controller->Transfer) controller->Transfer->Window = nullptr;
    PlatformWindow_Hide(window);
    PlatformWindow_EndModal(window, 0);
}

void onSystemCommand(SkinDL* controller, PlatformWindow* window, int command) {
    // Minimized mirrors the request. Restore, maximise and any other command all restore.
    if (command == PLATFORM_SYSCOMMAND_MINIMISE) {
        controller->Minimized = 1;
        PlatformWindow_Minimise(window);
    } else {
        // A skin-drawn window has no larger size: maximise restores.
        controller->Minimized = 0;
        PlatformWindow_Restore(window);
    }
}

void onClose(SkinDL* controller, PlatformWindow* window, intptr_t how) {
    // PLATFORM_CLOSE_CONFIRMED is what SkinDL_PostClose sends once any question has been answered,
    // so it closes at once.
    if (how == PLATFORM_CLOSE_CONFIRMED) {
        closeWindow(controller, window);
        return;
    }
    // The window manager's close button: as the skin's own close, or a minimise.
    if (Skin_GetOptionBool(controller->Document, "MinimizeOnClose", 0))
        postSystemCommand(controller, PLATFORM_SYSCOMMAND_MINIMISE);
    else
        SkinDL_ConfirmExit(controller);
}

void onUser(SkinDL* controller, PlatformWindow* window, intptr_t what) {
    if (what == SKINDL_POST_UPDATE_TRAY) {
        SkinDL_UpdateTray(controller);
    } else if (what == SKINDL_POST_ABOUT) {
        // About_Open runs the box's modal loop inside this handler, and the main window is
        // activated again once it returns. Unknown values are ignored.
        About_Open(controller, window);
        PlatformWindow_Activate(window);
    } else if (what == SKINDL_POST_ACTIVATE) {
        PlatformWindow_Activate(window);
    }
}

// ---- Demonstration --------------------------------------------------------------------------

void demoTick(SkinDL* controller) {
    // Fakes progress with Ticks: checking adds 4 per timer tick and downloading adds 1, and
    // passing SKINDL_DEMO_WRAP moves to the next phase. With a wrap of 100, checking ends on the
    // 26th tick and downloading on the 101st.
    int state = SkinDL_GetState(controller);
    if (state == SKINDL_STATE_COMPLETE) {
        controller->Ticks = SKINDL_DEMO_WRAP;
        // Complete holds Ticks full for SKINDL_DEMO_HOLD ticks, then starts checking again, so the
        // demo loops.
        if (++controller->DemoHold <= SKINDL_DEMO_HOLD) return;
        controller->Ticks = 0;
        runScript(controller, "Reset");
        SkinDL_SetState(controller, SKINDL_STATE_CHECKING);
        runScript(controller, "InitializeComplete");
        return;
    }
    int ticks = controller->Ticks.load() + (state == SKINDL_STATE_CHECKING ? 4 : 1);
    controller->Ticks = ticks;
    if (ticks <= SKINDL_DEMO_WRAP) return;
    controller->Ticks = 0;
    // In states other than checking and downloading, the count just wraps to 0 with no transition.
    if (state == SKINDL_STATE_CHECKING) {
        runScript(controller, "CheckComplete");
        SkinDL_SetState(controller, SKINDL_STATE_DOWNLOADING);
    } else if (state == SKINDL_STATE_DOWNLOADING) {
        runScript(controller, "DownloadComplete");
        // Held full from the start, so the skin never shows 0 for a tick.
        controller->Ticks = SKINDL_DEMO_WRAP;
        SkinDL_SetState(controller, SKINDL_STATE_COMPLETE);
        controller->DemoHold = 0;
    }
}

// ---- Tray --------------------------------------------------------------------------------------

void mainString(SkinDL* controller, const char* name, const char* fallback, char* buffer,
                int size) {
    // The fallback also replaces a string that exists but is empty.
    if (!Skin_GetString(controller->Document, MainDialog, name, buffer, size) || !buffer[0])
        String_Copy(buffer, fallback, size);
}

SkinDL* trayController(MinTray* tray) {
    // SkinDL_BuildTray sets the tray's context to the controller; any other context yields null.
    return SkinDL_FromContext(MinTray_GetContext(tray));
}

void onPauseItem(MinTray* tray, MinTrayMenuItemStruct*, intptr_t, int*) {
    SkinDL* controller = trayController(tray);
    // Acts only while downloading, through the skin's own "Pause" control rather than the base
    // directly.
    if (controller && SkinDL_GetState(controller) == SKINDL_STATE_DOWNLOADING)
        Skin_Push(controller->Document, MainDialog, "Pause");
}

void onResumeItem(MinTray* tray, MinTrayMenuItemStruct*, intptr_t, int*) {
    SkinDL* controller = trayController(tray);
    if (controller && SkinDL_GetState(controller) == SKINDL_STATE_DOWNLOADING)
        Skin_Push(controller->Document, MainDialog, "Start");
}

void onDownloadLimitItem(MinTray* tray, MinTrayMenuItemStruct* item, intptr_t value, int*) {
    // Item values are kB/s. The "Unlimited" item carries -1, which SkinDL_SetRateLimit treats as
    // switching shaping off, and CheckOnly leaves just this item checked.
    SkinDL* controller = trayController(tray);
    if (!controller) return;
    MinTray_CheckOnly(tray, item);
    SkinDL_SetRateLimit(controller, 1, (int)value);
}

void onUploadLimitItem(MinTray* tray, MinTrayMenuItemStruct* item, intptr_t value, int*) {
    SkinDL* controller = trayController(tray);
    if (!controller) return;
    MinTray_CheckOnly(tray, item);
    SkinDL_SetRateLimit(controller, 0, (int)value);
}

void onPeerLimitItem(MinTray* tray, MinTrayMenuItemStruct* item, intptr_t value, int*) {
    SkinDL* controller = trayController(tray);
    if (!controller) return;
    MinTray_CheckOnly(tray, item);
    // SkinDL_SetPeerLimit clamps the value to 0..SKINDL_MAX_PEERS.
    SkinDL_SetPeerLimit(controller, (int)value);
}

void onExitItem(MinTray* tray, MinTrayMenuItemStruct*, intptr_t, int* declined) {
    SkinDL* controller = trayController(tray);
    // declined is set when SkinDL_ConfirmExit returns 0, that is, when the question is answered No
    // or no window is left to post to.
    if (controller && !SkinDL_ConfirmExit(controller)) *declined = 1;
}

XMLNode* firstChild(XML* document, XMLNode* parent) {
    XMLNode* child = nullptr;
    // A null parent has no children, so the walkers below accept it.
    return parent && XML_FirstChild(document, parent, &child) ? child : nullptr;
}

XMLNode* nextSibling(XML* document, XMLNode* node) {
    XMLNode* sibling = nullptr;
    return XML_NextSibling(document, node, &sibling) ? sibling : nullptr;
}

// The element's name; null for text and other nodes.
const char* elementName(XML* document, XMLNode* node) {
    const char* name = nullptr;
    int kind = 0;
    // Only element nodes yield a name; text and other kinds give null.
    if (!XML_GetKind(document, node, &kind) || kind != XMLNODE_ELEMENT ||
        !XML_GetName(document, node, &name))
        return nullptr;
    return name;
}

int isElement(XML* document, XMLNode* node, const char* name) {
    const char* found = elementName(document, node);
    return found && String_EqualNoCase(found, name);
}

XMLNode* directChild(XML* document, XMLNode* parent, const char* name) {
    // Returns the first direct child whose name matches, ignoring case.
    for (XMLNode* child = firstChild(document, parent); child; child = nextSibling(document, child))
        if (isElement(document, child, name)) return child;
    return nullptr;
}

const char* textOf(XML* document, XMLNode* node) {
    const char* text = nullptr;
    // A missing node or text reads as empty.
    if (!node || !XML_GetText(document, node, &text) || !text) return "";
    return text;
}

int childEnabled(XML* document, XMLNode* parent) {
    // Without an "Enabled" child, or with no parent, the section counts as off.
    XMLNode* enabled = parent ? directChild(document, parent, "Enabled") : nullptr;
    int value = 0;
    if (enabled) String_ToBool(textOf(document, enabled), &value, 0);
    return value;
}

// The texts of the children of that name, in document order.
std::vector<std::string> childTexts(XML* document, XMLNode* parent, const char* name) {
    std::vector<std::string> texts;
    // With a null parent the list is empty.
    for (XMLNode* child = firstChild(document, parent); child; child = nextSibling(document, child))
        if (isElement(document, child, name)) texts.push_back(textOf(document, child));
    return texts;
}

void addLimitSubmenu(SkinDL* controller, const char* title, XML* document, XMLNode* limits,
                     MinTrayCallback callback, MinTrayMenuItemStruct** submenu) {
    char unlimited[SKINDL_VALUE_SIZE], text[SKINDL_VALUE_SIZE];
    MinTrayMenuItemStruct* item = nullptr;
    mainString(controller, "ContextMenu_UnlimitedText", "Unlimited", unlimited, sizeof unlimited);
    MinTray_AddSubmenu(controller->Tray, nullptr, title, submenu);
    // The first entry, "Unlimited" with value -1, starts checked. Each MenuItem, e.g. "256",
    // becomes "256 kB/s" with value 256.
    MinTray_AddItem(controller->Tray, *submenu, unlimited, -1, callback, &item);
    MinTray_SetChecked(item, 1);
    MinTray_AddSeparator(controller->Tray, *submenu, nullptr);
    for (const std::string& entry : childTexts(document, limits, "MenuItem")) {
        String_Format(text, sizeof text, "%s kB/s", entry.c_str());
        MinTray_AddItem(controller->Tray, *submenu, text, (intptr_t)String_ToInt(entry.c_str()),
                        callback, nullptr);
    }
}

void addRateLimits(SkinDL* controller, XML* document, XMLNode* menu) {
    // A throttle fixed by either user setting removes both submenus.
    if (hasUserSetting(controller, "DownThrottle") || hasUserSetting(controller, "UpThrottle"))
        return;
    XMLNode* rates = directChild(document, menu, "RateLimit");
    // Needs ContextMenu.RateLimit with Enabled true. DownloadLimit and UploadLimit each add their
    // submenu only when present.
    if (!rates || !childEnabled(document, rates)) return;
    MinTray_AddSeparator(controller->Tray, nullptr, nullptr);
    if (XMLNode* down = directChild(document, rates, "DownloadLimit"))
        addLimitSubmenu(controller, "Download Limit", document, down, onDownloadLimitItem,
                        &controller->DownloadLimitMenu);
    if (XMLNode* up = directChild(document, rates, "UploadLimit"))
        addLimitSubmenu(controller, "Upload Limit", document, up, onUploadLimitItem,
                        &controller->UploadLimitMenu);
}

void addPeerLimits(SkinDL* controller, XML* document, XMLNode* menu) {
    if (hasUserSetting(controller, "MaxPeers")) return;
    XMLNode* peers = directChild(document, menu, "PeerLimit");
    XMLNode* items = peers ? directChild(document, peers, "MenuItems") : nullptr;
    // Needs PeerLimit with an enabled flag and a MenuItems list; a MaxPeers setting removes the
    // submenu.
    if (!items || !childEnabled(document, peers)) return;
    // SKINDL_MAX_PEERS is always offered and starts checked. Entries are sorted and duplicates
    // dropped, so with a maximum of 80 the items 50, 20, 50 give 20, 50, 80.
    std::vector<int> counts = {SKINDL_MAX_PEERS};
    for (const std::string& entry : childTexts(document, items, "MenuItem"))
        counts.push_back((int)String_ToInt(entry.c_str()));
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    char title[SKINDL_VALUE_SIZE], text[32];
    mainString(controller, "ContextMenu_PeerLimitText", "Peer Limit", title, sizeof title);
    MinTray_AddSeparator(controller->Tray, nullptr, nullptr);
    MinTray_AddSubmenu(controller->Tray, nullptr, title, &controller->PeerLimitMenu);
    for (int count : counts) {
        MinTrayMenuItemStruct* item = nullptr;
        String_Format(text, sizeof text, "%d", count);
        MinTray_AddItem(controller->Tray, controller->PeerLimitMenu, text, count, onPeerLimitItem,
                        &item);
        if (count == SKINDL_MAX_PEERS) MinTray_SetChecked(item, 1);
    }
}

void addToolTipLines(SkinDL* controller, XML* document, XMLNode* menu) {
    XMLNode* tip = directChild(document, menu, "ToolTip");
    if (!tip || !childEnabled(document, tip)) return;
    std::vector<std::string> lines;
    char name[SKINDL_VALUE_SIZE], first[SKINDL_VALUE_SIZE * 2];
    // Entry 0 is the skin's Name with the version. Later entries are string names, looked up in
    // the Main dialog each time the tooltip is built.
    if (Skin_GetOption(controller->Document, "Name", name, sizeof name)) {
        String_Format(first, sizeof first, "%s %s", name, controller->Version);
        lines.push_back(first);
    }
    for (const std::string& text :
         childTexts(document, directChild(document, tip, "TextList"), "Text"))
        lines.push_back(text);
    // Stored under Lock because SkinDL_GetToolTip copies the list under the same lock.
    std::lock_guard<std::mutex> hold(controller->Lock);
    controller->ToolTipLines = lines;
}

void readMenuSettings(SkinDL* controller, XML* document, XMLNode* menu) {
    // Applied in document order, so a repeated element's last value wins.
    for (XMLNode* child = firstChild(document, menu); child; child = nextSibling(document, child)) {
        if (isElement(document, child, "Enabled")) {
            int enabled = 0;
            String_ToBool(textOf(document, child), &enabled, 0);
            MinTray_SetMenuEnabled(controller->Tray, enabled);
        } else if (isElement(document, child, "RestoreMode")) {
            int mode = 0;
            MinTray_ParseRestoreMode(textOf(document, child), &mode);
            MinTray_SetRestoreMode(controller->Tray, mode);
        }
    }
}

// ---- Stopping
// ------------------------------------------------------------------------------------

// The set-up thread ends before anything it uses goes: cancel, then wait
// while the window thread keeps answering (a chooser may be waiting for it).
void joinSetupThread(SkinDL* controller) {
    if (!controller->SetupThread) return;
    Torrent_Cancel(controller->Transfer->Options);
    Thread_Wait(controller->SetupThread, THREAD_WAIT_FOREVER);
    Thread_Close(&controller->SetupThread);
}

// Thread_Sleep answers the window's messages while it waits.
void waitForScripts(SkinDL* controller) {
    // Polls every 5 ms until no script thread of the document remains.
    while (controller->Document && Skin_GetScriptThreads(controller->Document) > 0)
        Thread_Sleep(5);
}

} // namespace

// ---- Create and delete -------------------------------------------------------------------------

int SkinDL_Create(SkinDL** out) {
    CHECK_POINTER(out);
    *out = nullptr;
    auto* controller = new SkinDL();
    controller->ClassHandle = SkinDLTag;
    Random_Create(&controller->Generator);
    // The generator is seeded from the clock in milliseconds.
    Random_Seed(controller->Generator, (uint32_t)(Time_Seconds() * 1000.0));
    String_Copy(controller->Version, DefaultVersion, sizeof controller->Version);
    ScriptList* list = nullptr;
    // Status keywords are registered on the script list before any skin is loaded. Any failure
    // here tears the partial controller down through SkinDL_Destroy.
    if (!Skin_Create(&controller->Document) || !Skin_GetScriptList(controller->Document, &list) ||
        !SkinKeys_Register(list) || !MinTray_Create(&controller->Tray)) {
        Debug_Print("Unable to create the download controller\n");
        SkinDL_Destroy(&controller);
        return 0;
    }
    *out = controller;
    return 1;
}

void SkinDL_Destroy(SkinDL** reference) {
    CHECK_POINTER(reference);
    SkinDL* controller = *reference;
    if (!controller) return;
    CHECK_HANDLE(controller, SkinDLTag);
    // Script threads may still send commands that reach the torrent and the
    // window: they end before either goes.
    if (controller->Transfer) joinSetupThread(controller);
    // Script threads are awaited before SkinDL_Stop frees the transfer they may still reach.
    waitForScripts(controller);
    SkinDL_Stop(controller);
    // The skin is deleted before the main window it draws into.
    if (controller->Document) Skin_Delete(&controller->Document);
    if (controller->MainWindow) PlatformWindow_Delete(&controller->MainWindow);
    if (controller->Tray) MinTray_Delete(&controller->Tray);
    if (controller->Generator) Random_Delete(&controller->Generator);
    if (controller->BigIcon) PlatformIcon_Destroy(&controller->BigIcon);
    if (controller->SmallIcon) PlatformIcon_Destroy(&controller->SmallIcon);
    controller->ClassHandle = nullptr;
    delete controller;
    *reference = nullptr;
}

// ---- Configure
// -----------------------------------------------------------------------------------

int SkinDL_LoadSettings(SkinDL* controller, FFS* container, const char* entry) {
    CHECK_HANDLE(controller, SkinDLTag);
    CHECK_POINTER(entry);
    // A failed load resets the document and leaves Demo unchanged.
    if (!Skin_Load(controller->Document, container, entry)) {
        Skin_Reset(controller->Document);
        return 0;
    }
    // Demo follows FakeDownload, matched ignoring case; SkinDL_SetDemo can change it later.
    controller->Demo = userSettingIs(controller, "FakeDownload", "true");
    return 1;
}

int SkinDL_SetContext(SkinDL* controller, const SkinDLContext* context) {
    CHECK_HANDLE(controller, SkinDLTag);
    CHECK_POINTER(context);
    // Copied by value; its Engine is what SkinDL_Setup starts the transfer on.
    controller->Context = *context;
    return 1;
}

int SkinDL_SetOverride(SkinDL* controller, const char* name, const char* value) {
    CHECK_HANDLE(controller, SkinDLTag);
    CHECK_POINTER(name);
    CHECK_POINTER(value);
    // Names keep at most SKINDL_NAME_SIZE - 1 characters and values SKINDL_VALUE_SIZE - 1, so both
    // fit the getters' buffers.
    std::string cutName(name, std::min<size_t>(String_Length(name), SKINDL_NAME_SIZE - 1));
    std::string cutValue(value, std::min<size_t>(String_Length(value), SKINDL_VALUE_SIZE - 1));
    std::lock_guard<std::mutex> hold(controller->Lock);
    // Names match ignoring case, so setting "Port" then "PORT" leaves one entry holding the second
    // value. New names go to the front.
    for (SkinDLOverride& entry : controller->Overrides)
        if (String_EqualNoCase(entry.Name.c_str(), cutName.c_str())) {
            entry.Value = cutValue;
            return 1;
        }
    controller->Overrides.insert(controller->Overrides.begin(), {cutName, cutValue});
    return 1;
}

int SkinDL_GetOverride(SkinDL* controller, const char* name, char* buffer, int size) {
    CHECK_HANDLE(controller, SkinDLTag);
    CHECK_POINTER(name);
    CHECK_POINTER(buffer);
    std::lock_guard<std::mutex> hold(controller->Lock);
    for (const SkinDLOverride& entry : controller->Overrides)
        if (String_EqualNoCase(entry.Name.c_str(), name))
            return String_Copy(buffer, entry.Value.c_str(), size);
    return 0;
}

int SkinDL_SetDemo(SkinDL* controller, int on) {
    CHECK_HANDLE(controller, SkinDLTag);
    controller->Demo = on ? 1 : 0;
    return 1;
}

// ---- Window
// ---------------------------------------------------------------------------------------

int SkinDL_CreateWindow(SkinDL* controller, PlatformWindow** window) {
    CHECK_HANDLE(controller, SkinDLTag);
    CHECK_POINTER(window);
    // The window is frameless and 10×10 until the skin is bound, and emptyProcedure serves until
    // SkinDL_OpenWindow. It is kept as MainWindow and deleted in SkinDL_Destroy.
    PlatformWindowSpec spec = {};
    spec.title = SKINDL_DISPLAY_NAME;
    spec.className = SKINDL_WINDOW_CLASS;
    spec.x = spec.y = -1;
    spec.width = spec.height = 10;
    spec.type = PLATFORM_WINDOW_NORMAL;
    spec.frame = 0;
    if (!PlatformWindow_Create(window, &spec, emptyProcedure, controller)) return 0;
    controller->MainWindow = *window;
    return 1;
}

int SkinDL_OpenWindow(SkinDL* controller, PlatformWindow* window) {
    CHECK_HANDLE(controller, SkinDLTag);
    CHECK_POINTER(window);
    {
        std::lock_guard<std::mutex> hold(controller->Lock);
        // Published under Lock before binding; a failed bind withdraws it again.
        controller->Window = window;
    }
    loadIcons(controller, window);
    MinTray_SetWindow(controller->Tray, window);
    if (!Skin_BindDialog(controller->Document, window, MainDialog)) {
        Debug_Print("Unable to bind the dialog [%s]\n", MainDialog);
        std::lock_guard<std::mutex> hold(controller->Lock);
        controller->Window = nullptr;
        return 0;
    }
    // Script commands reach SkinDL_Command with the controller as context.
    Skin_SetCommandHandler(controller->Document, MainDialog, controller, SkinDL_Command);
    // Above the skin's procedure, so the tray and the close rules see every message first.
    PlatformWindow_SetProcedure(window, MainWindow_Proc, controller, &controller->Previous,
                                &controller->PreviousContext);
    centreOnScreen(window);
    char torrent[SKINDL_COMMAND_SIZE];
    // Only logged here; SkinDL_Setup reads the setting again.
    if (userSetting(controller, "Torrent", torrent, sizeof torrent))
        Debug_Print("Torrent [%s]\n", torrent);
    // Set-up starts before the timer does. Minimising or activation is posted, so it happens once
    // the message loop runs.
    SkinDL_Setup(controller);
    if (Skin_GetOptionBool(controller->Document, "StartMinimized", 0))
        postSystemCommand(controller, PLATFORM_SYSCOMMAND_MINIMISE);
    else
        postUser(controller, SKINDL_POST_ACTIVATE);
    PlatformWindow_SetTimer(window, SKINDL_TIMER_ID, SKINDL_TIMER_MS);
    return 1;
}

int MainWindow_Proc(PlatformWindow* window, const PlatformMessage* message, void* context) {
    auto* controller = (SkinDL*)context;
    CHECK_HANDLE(controller, SkinDLTag);
    // The tray sees every message first; anything it consumes goes no further.
    if (MinTray_HandleMessage(controller->Tray, message)) return 1;
    switch (message->kind) {
    case PLATFORM_MESSAGE_CLOSE:
        onClose(controller, window, message->value1);
        return 1;
    case PLATFORM_MESSAGE_SYSTEM_COMMAND:
        onSystemCommand(controller, window, (int)message->value1);
        return 1;
    // Minimise and restore notices only update Minimized and still reach the skin.
    case PLATFORM_MESSAGE_MINIMISED:
        controller->Minimized = 1;
        break;
    case PLATFORM_MESSAGE_RESTORED:
        controller->Minimized = 0;
        break;
    case PLATFORM_MESSAGE_TIMER:
        // Timers with other ids are forwarded to the skin.
        if (message->id != SKINDL_TIMER_ID) break;
        SkinDL_Tick(controller);
        return 1;
    case PLATFORM_MESSAGE_USER:
        onUser(controller, window, message->value1);
        return 1;
    default:
        break;
    }
    return controller->Previous ? controller->Previous(window, message, controller->PreviousContext)
                                : 0;
}

int SkinDL_PostClose(SkinDL* controller) {
    CHECK_HANDLE(controller, SkinDLTag);
    PlatformMessage message = {};
    message.kind = PLATFORM_MESSAGE_CLOSE;
    // The confirmed marker makes onClose close at once instead of asking again.
    message.value1 = PLATFORM_CLOSE_CONFIRMED;
    return postToWindow(controller, message);
}

// ---- Commands
// -------------------------------------------------------------------------------------

void SkinDL_Command(Skin*, void* context, const char* command) {
    // The context may also be an about record, which SkinDL_FromContext maps to its controller;
    // anything unrecognised is dropped. Commands can come from script threads, so window actions
    // are posted, while Start and Stop act on the base directly.
    SkinDL* controller = SkinDL_FromContext(context);
    if (!controller || !command) return;
    Debug_Print("Command sent [%s]\n", command);
    if (String_EqualNoCase(command, "Close"))
        SkinDL_ConfirmExit(controller);
    else if (String_EqualNoCase(command, "Restore"))
        postSystemCommand(controller, PLATFORM_SYSCOMMAND_RESTORE);
    else if (String_EqualNoCase(command, "Maximize"))
        postSystemCommand(controller, PLATFORM_SYSCOMMAND_MAXIMISE);
    else if (String_EqualNoCase(command, "Minimize"))
        postSystemCommand(controller, PLATFORM_SYSCOMMAND_MINIMISE);
    else if (String_EqualNoCase(command, "About"))
        postUser(controller, SKINDL_POST_ABOUT);
    else if (String_EqualNoCase(command, "Start") || String_EqualNoCase(command, "StartScan"))
        SkinDL_Resume(controller);
    else if (String_EqualNoCase(command, "Stop") || String_EqualNoCase(command, "StopScan"))
        SkinDL_Pause(controller);
    else
        Debug_Print("Unknown command [%s]\n", command);
}

int SkinDL_ConfirmExit(SkinDL* controller) {
    CHECK_HANDLE(controller, SkinDLTag);
    SkinDLTransfer* transfer = controller->Transfer;
    int state = SkinDL_GetState(controller);
    // Asks only when PromptOnExit is set and the download is neither complete nor failed. The
    // default answer is No, and the title is the skin's UniqueName, empty when absent.
    if (transfer && transfer->Options->PromptOnExit && state != SKINDL_STATE_COMPLETE &&
        state != SKINDL_STATE_FAILED) {
        char title[SKINDL_VALUE_SIZE] = "";
        Skin_GetOption(controller->Document, "UniqueName", title, sizeof title);
        PlatformWindow* owner = nullptr;
        {
            std::lock_guard<std::mutex> hold(controller->Lock);
            // The owner is read under Lock, since closeWindow may be clearing it.
            owner = controller->Window;
        }
        if (Platform_AskBox(owner, "Are you sure you want to exit?", title, PLATFORM_BOX_QUESTION,
                            PLATFORM_BUTTONS_YES_NO, PLATFORM_ANSWER_NO) != PLATFORM_ANSWER_YES)
            return 0;
    }
    // Returns 0 when no window is left to post to.
    return SkinDL_PostClose(controller);
}

// ---- Transfer
// -------------------------------------------------------------------------------------

int SkinDL_Setup(SkinDL* controller) {
    CHECK_HANDLE(controller, SkinDLTag);
    Manager* engine = controller->Context.Engine;
    // Runs once: a second call, or one without an engine, returns 0.
    if (controller->Transfer || !engine) return 0;
    // The tray menu is built before the transfer exists.
    SkinDL_BuildTray(controller);
    auto* transfer = new SkinDLTransfer();
    transfer->Engine = engine;
    transfer->Options = new TorrentOptions();
    TorrentOptions_Init(transfer->Options);
    transfer->EstimatedSecondsLeft = SKINDL_NO_ESTIMATE;
    {
        std::lock_guard<std::mutex> hold(controller->Lock);
        // The window and the transfer are published together under Lock.
        transfer->Window = controller->Window;
        controller->Transfer = transfer;
    }
    fillOptions(controller, transfer);
    char torrent[SKINDL_COMMAND_SIZE], text[SKINDL_VALUE_SIZE];
    // Without a torrent the skin hears NetworkError, but the state stays where it was.
    if (!userSetting(controller, "Torrent", torrent, sizeof torrent) || !torrent[0]) {
        Debug_Print("No torrent in the settings\n");
        runScript(controller, "NetworkError");
        return 0;
    }
    if (userSetting(controller, "Port", text, sizeof text))
        transfer->Options->Port = (int)String_ToInt(text);
    chooseSaveFolder(controller, transfer->Options);
    transfer->Options->PromptOnExit = userSettingBool(controller, "PromptOnExit", 0);
    // AllowLocalIP can only switch local addresses on, never off.
    if (userSettingIs(controller, "AllowLocalIP", "TRUE")) Manager_SetAllowLocalIP(engine, 1);
    configureCache(controller, engine);
    if (!buildCommandLine(controller, torrent, transfer->CommandLine,
                          sizeof transfer->CommandLine)) {
        // Fails when the quoted torrent, the MaxPeers text or the whole line does not fit.
        Debug_Print("The torrent's name is too long [%.100s]\n", torrent);
        setupFailed(controller, "NetworkError");
        return 0;
    }
    // Demo mode starts no thread; from here demoTick in SkinDL_Tick moves the states.
    if (controller->Demo) {
        SkinDL_SetState(controller, SKINDL_STATE_CHECKING);
        runScript(controller, "InitializeComplete");
        return 1;
    }
    // From here SkinDL_Start runs on the set-up thread, and joinSetupThread waits for it.
    if (!Thread_Create(&controller->SetupThread, setupThread, controller)) {
        Debug_Print("Unable to start the set-up thread\n");
        setupFailed(controller, "NetworkError");
        return 0;
    }
    return 1;
}

int SkinDL_Start(SkinDL* controller) {
    CHECK_HANDLE(controller, SkinDLTag);
    SkinDLTransfer* transfer = controller->Transfer;
    if (!transfer) return 0;
    // Runs on the set-up thread. Kickstart is enabled before Torrent_Setup is called.
    enableKickstart(controller);
    ManagerObject* object = nullptr;
    int64_t existing = 0;
    if (!Torrent_Setup(transfer->Window, transfer->CommandLine, transfer->Engine, transfer->Options,
                       &object, &existing)) {
        int code = 0;
        Torrent_GetError(&code);
        // A cancelled set-up picks the skin's "Close" script instead of NetworkError, and
        // setupFailed skips even that once the options are cancelled.
        setupFailed(controller, code == TORRENT_ERROR_CANCELLED ? "Close" : "NetworkError");
        return 0;
    }
    {
        std::lock_guard<std::mutex> hold(controller->Lock);
        // Published under Lock; from now on baseOf finds the base.
        transfer->Object = object;
    }
    SkinDL_SetState(controller, SKINDL_STATE_CHECKING);
    Base* base = baseOf(transfer);
    addReliable(controller, base);
    // ShapingConfigured becomes 2 only when the rules load. While it is 0, SkinDL_SetRateLimit
    // refuses, so throttles are applied after this.
    if (ShapeRules_Load(controller->Document, transfer->Engine, base))
        transfer->Options->ShapingConfigured = 2;
    else
        Debug_Print("Unable to configure traffic shaping\n");
    applyThrottles(controller);
    runScript(controller, "InitializeComplete");
    // A failed check of existing files marks the set-up failed without running a script.
    transfer->CheckResult = Torrent_Check(transfer->Engine, object, transfer->Options);
    if (!transfer->CheckResult) {
        Debug_Print("Failure in check of existing files\n");
        setupFailed(controller, nullptr);
        return 0;
    }
    // A cancel during the check stops here without failing, so nothing is set running.
    if (transfer->Options->Cancelled.load()) return 0;
    // The engine starts first, then this base; StartTime marks when downloading began.
    Manager_SetRunning(transfer->Engine, 1);
    Base_SetRunning(base, 1);
    transfer->StartTime = Time_Seconds();
    SkinDL_SetState(controller, SKINDL_STATE_DOWNLOADING);
    runScript(controller, "CheckComplete");
    return 1;
}

int SkinDL_Resume(SkinDL* controller) {
    CHECK_HANDLE(controller, SkinDLTag);
    Base* base = SkinDL_GetBase(controller);
    // Returns 0 while no base exists. The tray refresh is posted, as in SkinDL_SetState.
    if (!base) return 0;
    Base_SetRunning(base, 1);
    postUser(controller, SKINDL_POST_UPDATE_TRAY);
    return 1;
}

int SkinDL_Pause(SkinDL* controller) {
    CHECK_HANDLE(controller, SkinDLTag);
    Base* base = SkinDL_GetBase(controller);
    if (!base) return 0;
    Base_SetRunning(base, 0);
    postUser(controller, SKINDL_POST_UPDATE_TRAY);
    return 1;
}

int SkinDL_SetRateLimit(SkinDL* controller, int download, int kilobytes) {
    CHECK_HANDLE(controller, SkinDLTag);
    Base* base = SkinDL_GetBase(controller);
    TrafficShape* shaper = base ? Base_GetTrafficShape(base) : nullptr;
    // Refuses when there is no shaper or shaping has not been configured.
    if (!shaper || controller->Transfer->Options->ShapingConfigured == 0) return 0;
    int direction = download ? TRAFFICSHAPE_INCOMING : TRAFFICSHAPE_OUTGOING;
    TrafficShape_Lock(shaper);
    // A negative value switches the whole shaper off, for both directions.
    if (kilobytes < 0) {
        TrafficShape_SetEnabled(shaper, 0);
    } else {
        TrafficShape_SetEnabled(shaper, 1);
        TrafficShapeRuleSet* set = nullptr;
        // Kilobytes become bytes, so 256 gives 262144 on the active rule set. Without a rule set
        // nothing is applied, yet 1 is returned.
        if (TrafficShape_GetActiveRuleSet(shaper, direction, &set) && set &&
            TrafficShape_SetDefaultBandwidthBytes(shaper, direction, (int64_t)kilobytes * 1024))
            TrafficShape_ApplyRates(shaper, set);
    }
    TrafficShape_Unlock(shaper);
    return 1;
}

int SkinDL_SetPeerLimit(SkinDL* controller, int count) {
    CHECK_HANDLE(controller, SkinDLTag);
    BitBase* swarm = swarmOf(SkinDL_GetBase(controller));
    if (!swarm) return 0;
    // Counts outside 0..SKINDL_MAX_PEERS are clamped; e.g. -5 gives 0.
    return BitBase_SetMaxPeers(swarm, std::clamp(count, 0, (int)SKINDL_MAX_PEERS));
}

int SkinDL_SetState(SkinDL* controller, int state) {
    CHECK_HANDLE(controller, SkinDLTag);
    SkinDLTransfer* transfer = controller->Transfer;
    // Returns 1 in every case; only a real change posts a tray refresh.
    if (!transfer || transfer->State.exchange(state) == state) return 1;
    // The tray belongs to the window thread.
    postUser(controller, SKINDL_POST_UPDATE_TRAY);
    return 1;
}

int SkinDL_Complete(SkinDL* controller) {
    CHECK_HANDLE(controller, SkinDLTag);
    SkinDLTransfer* transfer = controller->Transfer;
    int expected = SKINDL_STATE_DOWNLOADING;
    // Moves only from downloading: a second call, or a call in any other state, returns 0 and
    // changes nothing.
    if (!transfer || !transfer->State.compare_exchange_strong(expected, SKINDL_STATE_COMPLETE))
        return 0;
    postUser(controller, SKINDL_POST_UPDATE_TRAY);
    return 1;
}

int SkinDL_Stop(SkinDL* controller) {
    CHECK_HANDLE(controller, SkinDLTag);
    SkinDLTransfer* transfer = controller->Transfer;
    if (!transfer) return 1;
    // The set-up thread is joined before the transfer it uses is freed.
    joinSetupThread(controller);
    {
        // Keywords read the transfer under this lock: after it, nobody does.
        std::lock_guard<std::mutex> hold(controller->Lock);
        controller->Transfer = nullptr;
    }
    if (transfer->Object.load()) {
        Base* base = baseOf(transfer);
        // The base stops before Torrent_Stop is called.
        if (base) Base_SetRunning(base, 0);
        Torrent_Stop(transfer->Engine, transfer->Object.load(), transfer->Options);
    }
    TorrentOptions_Release(transfer->Options);
    delete transfer->Options;
    delete transfer;
    return 1;
}

int SkinDL_Tick(SkinDL* controller) {
    CHECK_HANDLE(controller, SkinDLTag);
    char tip[SKINDL_TOOLTIP_SIZE];
    SkinDL_GetToolTip(controller, tip, sizeof tip);
    // The tray tooltip is pushed only when its text changed.
    if (controller->LastToolTip != tip) {
        controller->LastToolTip = tip;
        MinTray_SetToolTip(controller->Tray, tip);
    }
    if (controller->Demo) demoTick(controller);
    // SIGTERM and Ctrl-C close the window in order, without asking.
    if (Platform_StopSignalReceived() && !controller->StopPosted) {
        Debug_Print("Stop requested by a signal\n");
        // StopPosted makes a signal post only one close.
        controller->StopPosted = 1;
        SkinDL_PostClose(controller);
    }
    return 1;
}

// ---- Tray
// -------------------------------------------------------------------------------------------

int SkinDL_BuildTray(SkinDL* controller) {
    CHECK_HANDLE(controller, SkinDLTag);
    MinTray* tray = controller->Tray;
    // Built once: an existing first item means the menu is already done.
    if (MinTray_FirstItem(tray, nullptr)) return 1;
    MinTray_SetContext(tray, controller);
    char name[SKINDL_VALUE_SIZE], text[SKINDL_VALUE_SIZE], restore[SKINDL_VALUE_SIZE * 2];
    if (Skin_GetOption(controller->Document, "Name", name, sizeof name)) {
        MinTray_SetName(tray, name);
        // With a skin Name the restore item reads e.g. "Maximize/Restore <Name>"; without one it
        // is just "Restore".
        mainString(controller, "ContextMenu_RestoreText", "Maximize/Restore", text, sizeof text);
        String_Format(restore, sizeof restore, "%s %s", text, name);
    } else {
        String_Copy(restore, "Restore", sizeof restore);
    }
    MinTray_AddRestoreItem(tray, nullptr, restore, nullptr);
    MinTray_AddSeparator(tray, nullptr, nullptr);
    mainString(controller, "ContextMenu_StopText", "Pause Download", text, sizeof text);
    MinTray_AddItem(tray, nullptr, text, 0, onPauseItem, &controller->PauseItem);
    mainString(controller, "ContextMenu_StartText", "Resume Download", text, sizeof text);
    MinTray_AddItem(tray, nullptr, text, 0, onResumeItem, &controller->ResumeItem);
    // Resume starts disabled until SkinDL_UpdateTray sees a paused download.
    MinTray_SetEnabled(controller->ResumeItem, 0);
    MinTray_SetMinimizeToTray(tray, Skin_GetOptionBool(controller->Document, "MinimizeToTray", 0));
    XML* document = controller->Document->Document;
    XMLNode* menu = nullptr;
    // The optional sections come from Application.ContextMenu and sit above the Exit item.
    if (document && XML_FindPath(document, "Application.ContextMenu", &menu) && menu) {
        readMenuSettings(controller, document, menu);
        addRateLimits(controller, document, menu);
        addPeerLimits(controller, document, menu);
        addToolTipLines(controller, document, menu);
    }
    MinTray_AddSeparator(tray, nullptr, nullptr);
    mainString(controller, "ContextMenu_ExitText", "Exit", text, sizeof text);
    MinTray_AddExitItem(tray, nullptr, text, 0, onExitItem, nullptr);
    return 1;
}

int SkinDL_UpdateTray(SkinDL* controller) {
    CHECK_HANDLE(controller, SkinDLTag);
    if (!controller->PauseItem || !controller->ResumeItem) return 0;
    Base* base = SkinDL_GetBase(controller);
    int running = 0;
    // Both items are off unless downloading with a known running state. Then Pause is on while
    // running and Resume while paused.
    int active = base && SkinDL_GetState(controller) == SKINDL_STATE_DOWNLOADING &&
                 Base_IsRunning(base, &running);
    MinTray_SetEnabled(controller->ResumeItem, active && !running);
    MinTray_SetEnabled(controller->PauseItem, active && running);
    return 1;
}

int SkinDL_GetToolTip(SkinDL* controller, char* buffer, int size) {
    CHECK_HANDLE(controller, SkinDLTag);
    CHECK_POINTER(buffer);
    if (size <= 0) return 0;
    buffer[0] = 0;
    // Outside downloading the tooltip is empty.
    if (SkinDL_GetState(controller) != SKINDL_STATE_DOWNLOADING) return 1;
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> hold(controller->Lock);
        lines = controller->ToolTipLines;
    }
    for (size_t i = 0; i < lines.size(); i++) {
        char line[SKINDL_VALUE_SIZE] = "";
        // Entry 0 is used as stored. Later entries name Main dialog strings, and missing ones give
        // empty lines.
        if (i == 0)
            String_Copy(line, lines[i].c_str(), sizeof line);
        else
            Skin_GetString(controller->Document, MainDialog, lines[i].c_str(), line, sizeof line);
        if (i > 0) String_AppendBounded(buffer, "\n", size);
        // Appends are bounded, so a long tooltip is cut to fit the buffer.
        String_AppendBounded(buffer, line, size);
    }
    return 1;
}

// ---- Query
// ----------------------------------------------------------------------------------------------

int SkinDL_GetState(SkinDL* controller) {
    CHECK_HANDLE(controller, SkinDLTag);
    std::lock_guard<std::mutex> hold(controller->Lock);
    // Read under Lock, so a transfer being freed by SkinDL_Stop is never read; with no transfer
    // the state is CREATED.
    return controller->Transfer ? controller->Transfer->State.load() : SKINDL_STATE_CREATED;
}

Base* SkinDL_GetBase(SkinDL* controller) {
    CHECK_HANDLE(controller, SkinDLTag);
    return baseOf(controller->Transfer);
}

Skin* SkinDL_GetSkin(SkinDL* controller) {
    CHECK_HANDLE(controller, SkinDLTag);
    return controller->Document;
}

int SkinDL_GetPeersRunning(SkinDL* controller, int* running) {
    CHECK_HANDLE(controller, SkinDLTag);
    CHECK_POINTER(running);
    BitBase* swarm = swarmOf(SkinDL_GetBase(controller));
    // 0 when there is no swarm, leaving running untouched.
    if (!swarm) return 0;
    *running = BitBase_IsRunning(swarm);
    return 1;
}

int SkinDL_SetPeersRunning(SkinDL* controller, int running) {
    CHECK_HANDLE(controller, SkinDLTag);
    BitBase* swarm = swarmOf(SkinDL_GetBase(controller));
    if (!swarm) return 0;
    return BitBase_SetRunning(swarm, running ? 1 : 0);
}

SkinDL* SkinDL_FromContext(void* context) {
    if (!context) return nullptr;
    // Either a controller, recognised by its tag, or an about record, through About_GetController;
    // otherwise null.
    if (*(const char* const*)context == SkinDLTag) return (SkinDL*)context;
    return About_GetController(context);
}

// ---- Folders
// ----------------------------------------------------------------------------------------------

int SkinDL_ExpandFolder(const char* text, char* buffer, int size) {
    CHECK_POINTER(text);
    CHECK_POINTER(buffer);
    static const struct {
        const char* Name;
        PlatformFolder Folder;
    } folders[] = {{"UserDocuments", PLATFORM_FOLDER_DOCUMENTS},
                   {"UserDesktop", PLATFORM_FOLDER_DESKTOP},
                   {"UserMusic", PLATFORM_FOLDER_MUSIC},
                   {"UserVideo", PLATFORM_FOLDER_VIDEOS},
                   {"UserPictures", PLATFORM_FOLDER_PICTURES}};
    std::string result;
    // Copies the text and replaces each "{Name}" with that special folder, so
    // "{UserDocuments}/Downloads" gives the documents folder plus "/Downloads".
    for (const char* p = text; *p;) {
        if (*p != '{') {
            result += *p++;
            continue;
        }
        const char* end = nullptr;
        // An unclosed "{" ends the scan and drops the rest of the text.
        if (!String_FindChar(p, '}', &end)) break;
        std::string name(p + 1, end);
        const char* folder = nullptr;
        for (const auto& entry : folders)
            if (String_EqualNoCase(entry.Name, name.c_str())) {
                char path[SKINDL_VALUE_SIZE];
                // A known name whose folder cannot be found expands to nothing, while an unknown
                // name fails the whole call.
                if (System_GetSpecialFolder(entry.Folder, path, sizeof path)) result += path;
                folder = entry.Name;
            }
        if (!folder) {
            Debug_Print("Unknown special folder\n");
            return 0;
        }
        p = end + 1;
    }
    // Needs two characters to spare: with size 10, at most 8 characters are accepted.
    if (result.size() + 2 > (size_t)size) return 0;
    String_Copy(buffer, result.c_str(), size);
    // Paths from the skin may use "\"; the result is a folder.
    return Path_Normalize(buffer, size, 1);
}

int SkinDL_ResumeFolder(char* buffer, int size) {
    CHECK_POINTER(buffer);
    char cache[SKINDL_VALUE_SIZE];
    if (!Platform_SpecialFolder(PLATFORM_FOLDER_CACHE, cache, sizeof cache)) return 0;
    // A fixed subfolder under the platform cache folder; 0 when there is no cache folder or the
    // path fills the buffer.
    return String_Format(buffer, size, "%sdrover/TarnCache/", cache) > 0 &&
           String_Length(buffer) < size - 1;
}
