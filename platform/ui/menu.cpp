// Pop-up menus drawn by the interface itself. Each open level (the menu and
// every submenu opened from it) is a pop-up window of the window family,
// painted with the font family. The top level takes the pointer and the
// keyboard while the menu is open, so every click lands here, whichever
// level it hits: a press outside all levels closes the menu, a release on an
// item chooses it. All of it runs on the interface's owner thread.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/font.h"
#include "platform/menu.h"
#include "platform/ui_backend.h"

// Its address, not its text, marks a live PlatformMenu: valid() compares pointers, and Delete
// clears the tag before freeing the menu.
static const char MenuTag[] = "platform/menu";

// One entry of a menu. Only submenu entries own a child menu, and the command matters only for
// items.
struct MenuEntry {
    PlatformMenuEntryKind kind;
    std::string text;
    int command = 0;
    int flags = 0;
    std::unique_ptr<PlatformMenu> submenu;
};

struct PlatformMenu {
    const char* tag = MenuTag;
    std::vector<MenuEntry> entries;
};

namespace {

// Looks: sizes in pixels, colours 0xRRGGBB.
const int Border = 1, ItemPadding = 4, SeparatorHeight = 9, CheckGutter = 24, ArrowGutter = 24,
          Overlap = 3;
const uint32_t Face = 0xF2F2F2, Frame = 0x7A7A7A, Ink = 0x000000, GreyInk = 0x9A9A9A,
               Highlight = 0x3465A4, HighlightInk = 0xFFFFFF, HighlightGreyInk = 0xC8C8C8,
               Rule = 0xC4C4C4;

// One open level: the menu it shows, its window and where each entry sits.
struct Level {
    const PlatformMenu* menu;
    PlatformWindow* window = nullptr;
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<int> tops; // each entry's top, window pixels
    // Index of the lit entry, or -1 for none; separators are never lit.
    int highlighted = -1;
    // Rows are stored bottom-up with 3-byte pixels in blue, green, red order, each row padded to a
    // multiple of 4 bytes; every paint rebuilds it.
    std::vector<uint8_t> picture;
};

// The one open menu: the owner that receives the command, a private copy of the tree, and the open
// levels, with the top level at index 0 and deeper levels after it.
struct Popup {
    PlatformWindow* owner;
    std::unique_ptr<PlatformMenu> tree; // the copy shown
    std::vector<std::unique_ptr<Level>> levels;
    PlatformFont* font = nullptr;
    // Stays 16 when the font cannot be opened.
    int lineHeight = 16;
};

// Owner thread only.
Popup* open = nullptr;
// The flattened entries of the latest tracked menu, kept after it closes so the headless query can
// read them.
std::vector<PlatformMenuEntry> lastShown;
// False until the first menu has been tracked; until then the headless query fails.
bool shownOnce = false;

bool valid(const PlatformMenu* menu) {
    return menu && menu->tag == MenuTag;
}

// Null becomes empty, and longer text keeps its first PLATFORM_MENU_TEXT_SIZE - 1 bytes.
std::string cut(const char* text) {
    std::string kept = text ? text : "";
    if (kept.size() >= PLATFORM_MENU_TEXT_SIZE) kept.resize(PLATFORM_MENU_TEXT_SIZE - 1);
    return kept;
}

// Levels the menu opens to, itself included.
int height(const PlatformMenu* menu) {
    // A menu without submenus has height 1, and each level of nesting adds one.
    int deepest = 0;
    for (const MenuEntry& entry : menu->entries)
        if (entry.submenu) deepest = std::max(deepest, height(entry.submenu.get()));
    return deepest + 1;
}

// True when wanted is the menu itself or any menu below it; AddSubmenu uses it to refuse cycles.
bool contains(const PlatformMenu* menu, const PlatformMenu* wanted) {
    if (menu == wanted) return true;
    for (const MenuEntry& entry : menu->entries)
        if (entry.submenu && contains(entry.submenu.get(), wanted)) return true;
    return false;
}

// A deep copy, so the tree on screen stays fixed while the caller edits or deletes its own menus.
std::unique_ptr<PlatformMenu> copy(const PlatformMenu* menu) {
    auto made = std::make_unique<PlatformMenu>();
    for (const MenuEntry& entry : menu->entries) {
        MenuEntry& twin = made->entries.emplace_back();
        twin.kind = entry.kind;
        twin.text = entry.text;
        twin.command = entry.command;
        twin.flags = entry.flags;
        if (entry.submenu) twin.submenu = copy(entry.submenu.get());
    }
    return made;
}

// Depth first: each entry is followed by its submenu's entries at depth + 1. For example, File
// (Open, Save) then Quit gives File 0, Open 1, Save 1, Quit 0. Text is cut to fit the zeroed
// buffer, so its terminator survives.
void flatten(const PlatformMenu* menu, int depth, std::vector<PlatformMenuEntry>* out) {
    for (const MenuEntry& entry : menu->entries) {
        PlatformMenuEntry flat = {};
        flat.kind = entry.kind;
        entry.text.copy(flat.text, sizeof flat.text - 1);
        flat.command = entry.command;
        flat.flags = entry.flags;
        flat.depth = depth;
        out->push_back(flat);
        if (entry.submenu) flatten(entry.submenu.get(), depth + 1, out);
    }
}

// An entry that a click or Enter may choose: an item that is not greyed.
bool chosen(const MenuEntry& entry) {
    return entry.kind == PLATFORM_MENU_ENTRY_ITEM && !(entry.flags & PLATFORM_MENU_GREYED);
}

// A submenu entry that may open: it is not greyed and its submenu has entries.
bool opens(const MenuEntry& entry) {
    return entry.kind == PLATFORM_MENU_ENTRY_SUBMENU && !(entry.flags & PLATFORM_MENU_GREYED) &&
           !entry.submenu->entries.empty();
}

// ---- Drawing ------------------------------------------------------------------------------

struct Canvas {
    Level* level;
    int stride;

    // Clips to the level's rectangle, and flips the row index because the picture is stored
    // bottom-up.
    void fill(int x, int y, int w, int h, uint32_t rgb) {
        for (int row = std::max(y, 0); row < std::min(y + h, level->height); row++)
            for (int column = std::max(x, 0); column < std::min(x + w, level->width); column++) {
                uint8_t* p =
                    level->picture.data() + (size_t)(level->height - 1 - row) * stride + 3 * column;
                p[0] = (uint8_t)rgb;
                p[1] = (uint8_t)(rgb >> 8);
                p[2] = (uint8_t)(rgb >> 16);
            }
    }
    void text(PlatformFont* font, int x, int y, const std::string& line, uint32_t rgb) {
        if (!font) return;
        PlatformSurface surface = {level->picture.data(), level->width, level->height, stride};
        // The clip stops text before the arrow gutter, so long labels never run under the arrow.
        PlatformRect clip = {0, 0, level->width - Border - ArrowGutter, level->height};
        // The font family takes colours as 0x00BBGGRR.
        uint32_t colour = (rgb & 0xFF) << 16 | (rgb & 0xFF00) | (rgb >> 16 & 0xFF);
        PlatformFont_Draw(font, &surface, x, y, line.c_str(), (int)line.size(), colour, &clip);
    }
    // A tick: down to the right, then up to the right, two pixels thick.
    void check(int left, int middle, uint32_t rgb) {
        // Four steps down and then seven up, each a column 3 pixels tall, spanning from left to
        // left + 10.
        for (int i = 0; i < 4; i++)
            fill(left + i, middle + i - 1, 1, 3, rgb);
        for (int i = 0; i < 7; i++)
            fill(left + 4 + i, middle + 2 - i, 1, 3, rgb);
    }
    // A small triangle pointing right.
    void arrow(int left, int middle, uint32_t rgb) {
        // Five columns that shrink from 9 pixels to 1, centred on middle.
        for (int i = 0; i < 5; i++)
            fill(left + i, middle - 4 + i, 1, 9 - 2 * i, rgb);
    }
};

// Separators are 9 pixels tall; other rows are the line height plus 4 pixels of padding above and
// below, which is 24 with the default height of 16.
int entryHeight(const Popup* popup, const MenuEntry& entry) {
    return entry.kind == PLATFORM_MENU_ENTRY_SEPARATOR ? SeparatorHeight
                                                       : popup->lineHeight + 2 * ItemPadding;
}

// Redraws the whole level into its picture (frame, face, then each row) and hands the result to
// the window. The lit row gets the highlight fill and light ink; greyed rows get a grey ink in
// both states.
void paintLevel(Popup* popup, Level* level) {
    // The stride rounds 3 bytes a pixel up to a multiple of 4: a level 101 pixels wide needs 303
    // bytes a row and gets 304.
    Canvas canvas = {level, (3 * level->width + 3) & ~3};
    level->picture.assign((size_t)canvas.stride * level->height, 0);
    canvas.fill(0, 0, level->width, level->height, Frame);
    canvas.fill(Border, Border, level->width - 2 * Border, level->height - 2 * Border, Face);
    const std::vector<MenuEntry>& entries = level->menu->entries;
    for (size_t i = 0; i < entries.size(); i++) {
        const MenuEntry& entry = entries[i];
        int top = level->tops[i], rowHeight = entryHeight(popup, entry);
        if (entry.kind == PLATFORM_MENU_ENTRY_SEPARATOR) {
            // A 1-pixel rule across the middle of the row, inset 4 pixels from the border on each
            // side.
            canvas.fill(Border + 4, top + rowHeight / 2, level->width - 2 * Border - 8, 1, Rule);
            continue;
        }
        bool lit = (int)i == level->highlighted;
        bool greyed = (entry.flags & PLATFORM_MENU_GREYED) != 0;
        uint32_t ink = lit ? (greyed ? HighlightGreyInk : HighlightInk) : (greyed ? GreyInk : Ink);
        if (lit) canvas.fill(Border, top, level->width - 2 * Border, rowHeight, Highlight);
        int middle = top + rowHeight / 2;
        if (entry.flags & PLATFORM_MENU_CHECKED) canvas.check(Border + 7, middle, ink);
        canvas.text(popup->font, Border + CheckGutter, top + ItemPadding, entry.text, ink);
        if (entry.kind == PLATFORM_MENU_ENTRY_SUBMENU)
            canvas.arrow(level->width - Border - ArrowGutter / 2 - 2, middle, ink);
    }
    PlatformPixels pixels = {level->picture.data(), level->width, level->height, canvas.stride};
    PlatformWindow_Paint(level->window, &pixels, 0, 0, level->width, level->height);
}

// ---- Levels -------------------------------------------------------------------------------

int textWidth(const Popup* popup, const std::string& text) {
    // Without a font, or when measuring fails, each byte counts as 8 pixels.
    int width = 0, lineHeight;
    if (!popup->font ||
        !PlatformFont_Measure(popup->font, text.c_str(), (int)text.size(), &width, &lineHeight))
        return 8 * (int)text.size();
    return width;
}

// Stacks the entries from y = Border and sizes the level to fit the widest label plus both gutters
// and both borders, capped at 2000 pixels. For example, a widest label of 100 gives 2 + 24 + 100 +
// 24 = 150. It appends to tops, so the level must arrive with tops empty.
void layout(const Popup* popup, Level* level) {
    int widest = 0, y = Border;
    for (const MenuEntry& entry : level->menu->entries) {
        level->tops.push_back(y);
        y += entryHeight(popup, entry);
        if (entry.kind != PLATFORM_MENU_ENTRY_SEPARATOR)
            widest = std::max(widest, textWidth(popup, entry.text));
    }
    level->width = std::min(2 * Border + CheckGutter + widest + ArrowGutter, 2000);
    level->height = y + Border;
}

// Keeps the rectangle on the screen, moving it as little as it can.
void keepOnScreen(Level* level) {
    // A level wider or taller than the screen is pinned at 0 and runs off the far edge. For
    // example, on a screen 1920 wide, a level 150 wide asked for at x 1850 moves to 1770.
    int screenWidth = 0, screenHeight = 0;
    PlatformUI_ScreenSize(&screenWidth, &screenHeight);
    level->x = std::max(0, std::min(level->x, screenWidth - level->width));
    level->y = std::max(0, std::min(level->y, screenHeight - level->height));
}

int procedure(PlatformWindow* window, const PlatformMessage* message, void* context);

// Lays out, places and shows one level, then appends it as the innermost; when the window cannot
// be made, nothing is appended. The window has no context of its own: procedure finds its level
// through the open popup.
bool openLevel(Popup* popup, const PlatformMenu* menu, int x, int y) {
    auto level = std::make_unique<Level>();
    level->menu = menu;
    layout(popup, level.get());
    level->x = x;
    level->y = y;
    keepOnScreen(level.get());
    PlatformWindowSpec spec = {};
    spec.title = "";
    spec.className = "Menu";
    spec.x = level->x;
    spec.y = level->y;
    spec.width = level->width;
    spec.height = level->height;
    spec.type = PLATFORM_WINDOW_POPUP;
    spec.owner = popup->owner;
    if (!PlatformWindow_Create(&level->window, &spec, procedure, nullptr)) return false;
    PlatformWindow_Show(level->window);
    popup->levels.push_back(std::move(level));
    return true;
}

// The submenu of the level's entry opens beside the level, its first item
// level with the entry; on the other side when the screen ends.
void openSubmenu(Popup* popup, size_t parentIndex, int entry) {
    Level* parent = popup->levels[parentIndex].get();
    const PlatformMenu* menu = parent->menu->entries[entry].submenu.get();
    int screenWidth = 0, screenHeight = 0;
    PlatformUI_ScreenSize(&screenWidth, &screenHeight);
    // A throwaway layout, made only to learn the width for choosing a side; openLevel lays the
    // menu out again.
    Level probe;
    probe.menu = menu;
    layout(popup, &probe);
    // For example, a parent at x 100 and 150 wide puts the submenu at 247, overlapping by 3; when
    // that would pass the screen's right edge, the submenu goes to 103 minus its own width.
    int x = parent->x + parent->width - Overlap;
    if (x + probe.width > screenWidth) x = parent->x - probe.width + Overlap;
    // Subtracting Border lines the submenu's first entry, which starts at y = Border, up with the
    // parent's entry.
    openLevel(popup, menu, x, parent->y + parent->tops[entry] - Border);
}

// Takes the vector by value, so the levels and their pictures are freed when this returns.
void destroyLevels(std::vector<std::unique_ptr<Level>> levels) {
    for (auto& level : levels)
        PlatformWindow_Delete(&level->window);
}

// Levels are deleted from the loop, never from inside their own procedure.
void deleteLater(std::vector<std::unique_ptr<Level>> levels) {
    // Hidden at once so they vanish now, while a task posted to the loop deletes their windows on
    // a later turn.
    for (auto& level : levels)
        PlatformWindow_Hide(level->window);
    // The vector moves to the heap because the task receives a single pointer; the task deletes
    // it.
    auto* doomed = new std::vector<std::unique_ptr<Level>>(std::move(levels));
    PlatformUI_PostTask(
        [](void* argument) {
            auto* held = (std::vector<std::unique_ptr<Level>>*)argument;
            destroyLevels(std::move(*held));
            delete held;
        },
        doomed);
}

// Keeps the first `kept` levels and hands the rest to deleteLater; a kept of 1 leaves only the top
// level.
void closeLevelsAfter(Popup* popup, size_t kept) {
    if (popup->levels.size() <= kept) return;
    std::vector<std::unique_ptr<Level>> doomed;
    for (size_t i = kept; i < popup->levels.size(); i++)
        doomed.push_back(std::move(popup->levels[i]));
    popup->levels.resize(kept);
    deleteLater(std::move(doomed));
}

// Clears `open` first, so messages that reach closing levels are dropped by procedure. It then
// gives up the pointer held by the top level, and frees the levels, the font and the popup.
void closePopup(void) {
    Popup* popup = open;
    if (!popup) return;
    open = nullptr;
    if (!popup->levels.empty()) PlatformWindow_CapturePointer(popup->levels[0]->window, 0);
    deleteLater(std::move(popup->levels));
    PlatformFont_Close(&popup->font);
    delete popup;
}

// The owner is read before closePopup frees the popup, and the command is posted only when that
// window still exists.
void choose(int command) {
    PlatformWindow* owner = open->owner;
    closePopup();
    if (!PlatformUI_IsWindow(owner)) return;
    PlatformMessage message = {};
    message.kind = PLATFORM_MESSAGE_COMMAND;
    message.value1 = command;
    PlatformWindow_Post(owner, &message);
}

// ---- Input --------------------------------------------------------------------------------

struct Hit {
    // A value of -1 means no level, or no entry, under the point.
    int level = -1, entry = -1;
};

// The innermost level under the screen point, and its entry there.
Hit hitTest(const Popup* popup, int x, int y) {
    Hit hit;
    // Searched from the innermost level outward, because a submenu overlaps its parent by Overlap
    // pixels. The entry stays -1 when the point is on a level's border.
    for (int i = (int)popup->levels.size() - 1; i >= 0; i--) {
        const Level* level = popup->levels[i].get();
        if (x < level->x || y < level->y || x >= level->x + level->width ||
            y >= level->y + level->height)
            continue;
        hit.level = i;
        int row = y - level->y;
        for (size_t e = 0; e < level->menu->entries.size(); e++)
            if (row >= level->tops[e] &&
                row < level->tops[e] + entryHeight(popup, level->menu->entries[e]))
                hit.entry = (int)e;
        return hit;
    }
    return hit;
}

void highlight(Level* level, int entry) {
    // Repaints only when the lit entry changes.
    if (level->highlighted == entry) return;
    level->highlighted = entry;
    PlatformWindow_Invalidate(level->window);
}

// Points an entry out: the submenu under it opens, deeper ones close.
void pointAt(Popup* popup, size_t levelIndex, int entry) {
    Level* level = popup->levels[levelIndex].get();
    const MenuEntry* target = entry >= 0 ? &level->menu->entries[entry] : nullptr;
    // A separator counts as no entry: nothing is lit and deeper levels close.
    if (target && target->kind == PLATFORM_MENU_ENTRY_SEPARATOR) target = nullptr;
    highlight(level, target ? entry : -1);
    bool childOpen = popup->levels.size() > levelIndex + 1;
    if (target && opens(*target)) {
        // When the same submenu is already open, it is left alone, so moving along its entry never
        // reopens it.
        if (childOpen && popup->levels[levelIndex + 1]->menu == target->submenu.get()) return;
        closeLevelsAfter(popup, levelIndex + 1);
        openSubmenu(popup, levelIndex, entry);
        return;
    }
    closeLevelsAfter(popup, levelIndex + 1);
}

void onMove(Popup* popup, int x, int y) {
    Hit hit = hitTest(popup, x, y);
    if (hit.level >= 0) {
        pointAt(popup, (size_t)hit.level, hit.entry);
        return;
    }
    highlight(popup->levels.back().get(), -1); // open submenus stay open
}

void onRelease(Popup* popup, int x, int y) {
    Hit hit = hitTest(popup, x, y);
    if (hit.level < 0 || hit.entry < 0) return; // the release of the click that opened the menu
    const MenuEntry& entry = popup->levels[hit.level]->menu->entries[hit.entry];
    // A release on a submenu entry or a greyed item only points at it, and the menu stays open.
    if (chosen(entry))
        choose(entry.command);
    else
        pointAt(popup, (size_t)hit.level, hit.entry);
}

// The next entry that can be pointed at, going `step` (1 or -1) with wrap.
int nextEntry(const Level* level, int step) {
    // With nothing lit, down starts at the first entry and up at the last. For example, with three
    // entries and a separator at 1, going down from 0 gives 2. A menu holding only separators, or
    // no entries, gives -1.
    int count = (int)level->menu->entries.size();
    int at = level->highlighted;
    for (int tries = 0; tries < count; tries++) {
        at = at < 0 ? (step > 0 ? 0 : count - 1) : (at + step + count) % count;
        if (level->menu->entries[at].kind != PLATFORM_MENU_ENTRY_SEPARATOR) return at;
    }
    return -1;
}

void onKey(Popup* popup, int key) {
    // Keys act on the innermost level; levels is never empty while `open` is set.
    size_t innermost = popup->levels.size() - 1;
    Level* level = popup->levels[innermost].get();
    const MenuEntry* entry =
        level->highlighted >= 0 ? &level->menu->entries[level->highlighted] : nullptr;
    switch (key) {
    case PLATFORM_KEY_ESCAPE:
    case PLATFORM_KEY_LEFT:
        // Escape and Left close the innermost submenu; at the top level, only Escape closes the
        // menu.
        if (innermost > 0)
            closeLevelsAfter(popup, innermost);
        else if (key == PLATFORM_KEY_ESCAPE)
            closePopup();
        break;
    case PLATFORM_KEY_UP:
    case PLATFORM_KEY_DOWN:
        highlight(level, nextEntry(level, key == PLATFORM_KEY_DOWN ? 1 : -1));
        break;
    case PLATFORM_KEY_RIGHT:
    case PLATFORM_KEY_ENTER:
    case PLATFORM_KEY_SPACE:
        // Right, Enter and Space open a submenu and light its first selectable entry; Enter and
        // Space also choose an item, while Right never does.
        if (entry && opens(*entry)) {
            openSubmenu(popup, innermost, level->highlighted);
            Level* child = popup->levels.back().get();
            highlight(child, nextEntry(child, 1));
        } else if (entry && chosen(*entry) && key != PLATFORM_KEY_RIGHT) {
            choose(entry->command);
        }
        break;
    default:
        break;
    }
}

Level* levelOf(Popup* popup, PlatformWindow* window) {
    for (auto& level : popup->levels)
        if (level->window == window) return level.get();
    return nullptr;
}

// Every level shares this procedure; messages for windows that belong to no open level are
// dropped.
int procedure(PlatformWindow* window, const PlatformMessage* message, void*) {
    Level* level = open ? levelOf(open, window) : nullptr;
    if (!level) return 1; // a level closing
    // Pointer positions come relative to the window that got them (the top
    // level while it holds the pointer): hit tests work on the screen.
    int x = level->x + message->x, y = level->y + message->y;
    switch (message->kind) {
    case PLATFORM_MESSAGE_PAINT:
        paintLevel(open, level);
        break;
    case PLATFORM_MESSAGE_POINTER_MOVE:
        onMove(open, x, y);
        break;
    case PLATFORM_MESSAGE_POINTER_PRESS:
        // A press outside all levels closes the menu; a press inside one waits for its release.
        if (hitTest(open, x, y).level < 0) closePopup();
        break;
    case PLATFORM_MESSAGE_POINTER_RELEASE:
        onRelease(open, x, y);
        break;
    case PLATFORM_MESSAGE_KEY_DOWN:
        onKey(open, message->key);
        break;
    default:
        break;
    }
    return 1;
}

// Asks for 16-pixel DejaVu Sans and measures "Ag" for the line height. On failure it logs and
// returns null, leaving lineHeight unchanged, and the menu is then drawn without text.
PlatformFont* openFont(int* lineHeight) {
    PlatformFontRequest request = {};
    request.face = "DejaVu Sans";
    request.height = 16;
    PlatformFont* font = nullptr;
    int error = 0, width;
    if (!PlatformFont_Open(&request, &font, &error)) {
        PlatformUI_Log("Unable to open the menu font (%d)\n", error);
        return nullptr;
    }
    PlatformFont_Measure(font, "Ag", 2, &width, lineHeight);
    return font;
}

// Carries the copied tree to the owner thread, where openPopup moves it into the popup.
struct TrackRequest {
    std::unique_ptr<PlatformMenu> tree;
    PlatformWindow* owner;
    int x, y;
};

int openPopup(TrackRequest* request) {
    if (!PlatformUI_IsWindow(request->owner)) return 0;
    // A newly tracked menu replaces any menu already open.
    closePopup();
    lastShown.clear();
    // Recorded before the window is made, so the headless query sees the request even when opening
    // fails.
    flatten(request->tree.get(), 0, &lastShown);
    shownOnce = true;
    Popup* popup = new Popup();
    popup->owner = request->owner;
    popup->tree = std::move(request->tree);
    popup->font = openFont(&popup->lineHeight);
    // The probe layout gives the height, so the bottom edge can sit at the requested point: y 1040
    // with a height of 200 puts the top at 840, before keepOnScreen adjusts it.
    Level probe;
    probe.menu = popup->tree.get();
    layout(popup, &probe);
    // The bottom edge at the point: a tray sits at a screen's edge.
    if (!openLevel(popup, popup->tree.get(), request->x, request->y - probe.height)) {
        PlatformFont_Close(&popup->font);
        delete popup;
        return 0;
    }
    open = popup;
    // Set after `open`, because the captured pointer's events reach procedure through the top
    // level, which must already be findable.
    if (!PlatformWindow_CapturePointer(popup->levels[0]->window, 1))
        PlatformUI_Log("The menu could not take the pointer: a click elsewhere leaves it open\n");
    return 1;
}

// Whether the open menu holds an item of that command that may be chosen
// (a greyed submenu hides its items).
bool holds(const PlatformMenu* menu, int command) {
    for (const MenuEntry& entry : menu->entries) {
        if (chosen(entry) && entry.command == command) return true;
        if (entry.kind == PLATFORM_MENU_ENTRY_SUBMENU && opens(entry) &&
            holds(entry.submenu.get(), command))
            return true;
    }
    return false;
}

// Runs the work on the owner thread through PlatformUI_Call and returns its result, or 0 when the
// call cannot be made. The Call record lives in this stack frame, and its result is read once
// PlatformUI_Call returns.
template <typename Work> int onOwner(Work work) {
    struct Call {
        Work* work;
        int result;
    } call = {&work, 0};
    if (!PlatformUI_Call(
            [](void* argument) {
                Call* c = (Call*)argument;
                c->result = (*c->work)();
            },
            &call))
        return 0;
    return call.result;
}

} // namespace

int PlatformMenu_Create(PlatformMenu** menu) {
    if (!menu) return 0;
    *menu = new PlatformMenu();
    return 1;
}

// Null or invalid pointers are ignored; the tag is cleared before the delete.
void PlatformMenu_Delete(PlatformMenu** menu) {
    if (!menu || !valid(*menu)) return;
    (*menu)->tag = nullptr;
    delete *menu;
    *menu = nullptr;
}

// Refuses an invalid menu, or one that already holds PLATFORM_MENU_MAX_ITEMS entries. Flags other
// than greyed and checked are dropped.
static MenuEntry* append(PlatformMenu* menu, PlatformMenuEntryKind kind, const char* text,
                         int flags) {
    if (!valid(menu) || menu->entries.size() >= PLATFORM_MENU_MAX_ITEMS) return nullptr;
    MenuEntry& entry = menu->entries.emplace_back();
    entry.kind = kind;
    entry.text = cut(text);
    entry.flags = flags & (PLATFORM_MENU_GREYED | PLATFORM_MENU_CHECKED);
    return &entry;
}

int PlatformMenu_AddItem(PlatformMenu* menu, const char* text, int command, int flags) {
    MenuEntry* entry = append(menu, PLATFORM_MENU_ENTRY_ITEM, text, flags);
    if (!entry) return 0;
    entry->command = command;
    return 1;
}

int PlatformMenu_AddSeparator(PlatformMenu* menu) {
    return append(menu, PLATFORM_MENU_ENTRY_SEPARATOR, "", 0) != nullptr;
}

int PlatformMenu_AddSubmenu(PlatformMenu* menu, const char* text, PlatformMenu* submenu,
                            int flags) {
    if (!valid(submenu)) return 0;
    if (valid(menu) && contains(submenu, menu)) return 0; // a menu never holds itself
    // Ownership passes here: any refusal from this point on deletes the submenu, while the two
    // refusals above leave it with the caller.
    std::unique_ptr<PlatformMenu> taken(submenu);
    // Only a submenu at most PLATFORM_MENU_MAX_DEPTH - 1 levels deep is taken, which leaves room
    // for the parent's level.
    if (height(submenu) >= PLATFORM_MENU_MAX_DEPTH) return 0;
    MenuEntry* entry = append(menu, PLATFORM_MENU_ENTRY_SUBMENU, text, flags);
    if (!entry) return 0;
    entry->submenu = std::move(taken);
    return 1;
}

// Copies the menu on the calling thread, so the caller may change or delete it afterwards, then
// opens the copy on the owner thread with its bottom-left corner at the screen point x, y.
int PlatformMenu_Track(PlatformMenu* menu, PlatformWindow* owner, int x, int y) {
    if (!valid(menu) || menu->entries.empty() || !owner) return 0;
    TrackRequest request = {copy(menu), owner, x, y};
    return onOwner([&] { return openPopup(&request); });
}

// Runs on the owner thread, the only one that may touch `open`.
void PlatformMenu_Close(void) {
    onOwner([] {
        closePopup();
        return 1;
    });
}

// The answer is read on the owner thread, since `open` belongs to it.
int PlatformMenu_IsOpen(void) {
    return onOwner([] { return open != nullptr ? 1 : 0; });
}

// Reports the full count even when capacity is smaller, copying only the entries that fit; returns
// 0 until a menu has been shown.
int PlatformHeadless_LastMenu(PlatformMenuEntry* entries, int capacity, int* count) {
    if (!count || (capacity > 0 && !entries)) return 0;
    return onOwner([&] {
        if (!shownOnce) return 0;
        *count = (int)lastShown.size();
        for (int i = 0; i < std::min(capacity, *count); i++)
            entries[i] = lastShown[i];
        return 1;
    });
}

// Works like a click: only a command of an enabled item, reached through enabled submenus of the
// open menu, is chosen.
int PlatformHeadless_ChooseMenuCommand(int command) {
    return onOwner([&] {
        if (!open || !holds(open->tree.get(), command)) return 0;
        choose(command);
        return 1;
    });
}

// Returns the number of open levels, top first, which may be more than capacity allows to be
// copied; returns 0 when no menu is open.
int PlatformHeadless_MenuWindows(PlatformWindow** windows, int capacity) {
    if (capacity > 0 && !windows) return 0;
    return onOwner([&] {
        if (!open) return 0;
        int count = (int)open->levels.size();
        for (int i = 0; i < std::min(capacity, count); i++)
            windows[i] = open->levels[i]->window;
        return count;
    });
}
