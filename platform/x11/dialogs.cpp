// Message boxes and choosers on a display. A box is a small window of the
// family itself: a grey face with the text and a row of buttons, modal over
// its owner, answered with the pointer or the keyboard (Enter, Escape, Tab).
// The built-in path prompt is the same kind of window with a line of text.
// Choosers use the desktop's own dialog (zenity, else kdialog) when one is
// installed, run with an argument vector and read back from its output.
// Texts are drawn into the picture with the font family.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/font.h"
#include "platform/messages.h"
#include "platform/x11/x11.h"

// Builds modal message boxes and path prompts as small hand-drawn windows, and picks files or
// folders through an external chooser program when one is found on PATH. A Dialog record holds the
// lines, the optional text field, the buttons, the focus and the picture. runDialog opens the
// font, lays the record out, creates the window with dialogProcedure as its handler, and blocks in
// the modal loop until a key, a click or a close ends it with an answer. Each paint rebuilds the
// whole picture from the record, so the key handlers only change the record and invalidate.
// Choosers spawn the program, pump window messages while reading its first line of output, and
// copy the result into the caller's buffer.
extern char** environ;

namespace {

// ---- Text ---------------------------------------------------------------------------

struct DialogFont {
    // Null when the face could not be opened; measuring then falls back to a fixed width and
    // drawing skips the text.
    PlatformFont* font = nullptr;
    // Pixels per text line. Replaced by the measured height of a sample string once the font
    // opens; otherwise 16 stays.
    int lineHeight = 16;
};

// Opens one fixed face at a 16-pixel cell. On failure it logs the error code and returns a null
// font, so dialogs still appear, but without text. The line height comes from measuring a string
// that has both an ascender and a descender.
DialogFont openFont(void) {
    DialogFont opened;
    PlatformFontRequest request = {};
    request.face = "DejaVu Sans";
    request.height = 16;
    int error = 0;
    if (!PlatformFont_Open(&request, &opened.font, &error))
        PlatformUI_Log("Unable to open the dialog font (%d)\n", error);
    int width;
    if (opened.font) PlatformFont_Measure(opened.font, "Ag", 2, &width, &opened.lineHeight);
    return opened;
}

// Pixel width of a line. Without a font, or when measuring fails, it assumes 8 pixels per byte, so
// "Cancel" counts as 48 and layout still gets usable sizes.
int measure(const DialogFont& font, const std::string& text) {
    int width = 0, height;
    if (!font.font ||
        !PlatformFont_Measure(font.font, text.c_str(), (int)text.size(), &width, &height))
        return 8 * (int)text.size();
    return width;
}

// Typed text is UTF-8; the font family draws 8-bit text, so characters past
// Latin-1 show as '?'.
std::string toLatin1(const std::string& utf8) {
    // Two-byte sequences are decoded: C3 A9 gives 0xE9, which is kept as a single byte. Anything
    // that decodes to 0x100 or above becomes '?'.
    std::string out;
    for (size_t i = 0; i < utf8.size(); i++) {
        unsigned char c = (unsigned char)utf8[i];
        if (c < 0x80) {
            out += (char)c;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            unsigned code = (c & 0x1Fu) << 6 | ((unsigned char)utf8[++i] & 0x3Fu);
            out += code < 0x100 ? (char)code : '?';
        } else if ((c & 0xC0) != 0x80) {
            out += '?';
        }
    }
    return out;
}

// ---- Pictures --------------------------------------------------------------------

const uint32_t Face = 0xDCDCDC, Frame = 0x808080, Focus = 0x202080, ButtonFace = 0xF0F0F0,
               Field = 0xFFFFFF, Ink = 0x000000;

// Off-screen image the dialog is drawn into and then handed to the window in one paint. It uses 3
// bytes per pixel, stores rows bottom-up, and pads each row to a multiple of 4 bytes.
struct Picture {
    int width = 0, height = 0, stride = 0;
    std::vector<uint8_t> bits;

    void resize(int w, int h) {
        width = w;
        height = h;
        // Rounds the row size up to 4 bytes: a width of 5 needs 15 bytes and gets a stride of 16.
        stride = (3 * w + 3) & ~3;
        // Every call discards the previous contents and zeroes the buffer.
        bits.assign((size_t)stride * h, 0);
    }
    void fill(int x, int y, int w, int h, uint32_t rgb) {
        // Clamps the rectangle to the picture, so any part past an edge is dropped rather than
        // written.
        for (int row = std::max(y, 0); row < std::min(y + h, height); row++)
            for (int column = std::max(x, 0); column < std::min(x + w, width); column++) {
                // Row 0 is the top of the dialog but the last row in memory. Bytes go blue, green,
                // red, so 0x202080 is stored as 80, 20, 20.
                uint8_t* p = bits.data() + (size_t)(height - 1 - row) * stride + 3 * column;
                p[0] = (uint8_t)rgb;
                p[1] = (uint8_t)(rgb >> 8);
                p[2] = (uint8_t)(rgb >> 16);
            }
    }
    // Draws the four edges inward from the rectangle's bounds, so a thickness of 2 stays inside
    // the given w by h.
    void frame(int x, int y, int w, int h, int thickness, uint32_t rgb) {
        fill(x, y, w, thickness, rgb);
        fill(x, y + h - thickness, w, thickness, rgb);
        fill(x, y, thickness, h, rgb);
        fill(x + w - thickness, y, thickness, h, rgb);
    }
    void text(const DialogFont& font, int x, int y, const std::string& line, uint32_t rgb) {
        if (!font.font) return;
        // The surface and the clip both cover the whole picture, so glyphs that fall past its
        // edges are cut off.
        PlatformSurface surface = {bits.data(), width, height, stride};
        PlatformRect clip = {0, 0, width, height};
        // The font family takes colours as 0x00BBGGRR.
        uint32_t colour = (rgb & 0xFF) << 16 | (rgb & 0xFF00) | (rgb >> 16 & 0xFF);
        PlatformFont_Draw(font.font, &surface, x, y, line.c_str(), (int)line.size(), colour, &clip);
    }
    void put(PlatformWindow* window) {
        // Paints the full picture at the window's origin; the window shows nothing else.
        PlatformPixels pixels = {bits.data(), width, height, stride};
        PlatformWindow_Paint(window, &pixels, 0, 0, width, height);
    }
};

// ---- A dialog: text lines, an optional text field and a row of buttons ----------------

const int Margin = 14, ButtonWidth = 76, ButtonHeight = 26, ButtonGap = 10;

// State shared by the setup code, the layout, the painter, and the key and pointer handlers. The
// window handler receives it as its context pointer, so it must outlive the modal loop.
struct Dialog {
    DialogFont font;
    std::vector<std::string> lines;
    bool hasField = false;
    // Held as UTF-8 and converted to 8-bit text only when it is drawn.
    std::string field;
    std::vector<PlatformBoxAnswer> buttons;
    // Index into buttons of the button that Enter picks and the painter outlines. Tab and the
    // arrow keys move it cyclically.
    int focused = 0;
    PlatformBoxAnswer escape = PLATFORM_ANSWER_CANCEL;
    // Set by layout. fieldTop and buttonTop are y offsets from the dialog's top edge.
    int width = 0, height = 0, fieldTop = 0, buttonTop = 0;
    // Set after the first paint has asked for the keyboard, so later repaints do not ask again.
    bool activated = false;
    // Kept with the dialog between paints; resize reallocates and clears it on every paint.
    Picture picture;
};

// Button captions. An answer without a caption gets an empty label and so a blank button.
const char* label(PlatformBoxAnswer answer) {
    switch (answer) {
    case PLATFORM_ANSWER_OK:
        return "OK";
    case PLATFORM_ANSWER_CANCEL:
        return "Cancel";
    case PLATFORM_ANSWER_YES:
        return "Yes";
    case PLATFORM_ANSWER_NO:
        return "No";
    default:
        return "";
    }
}

// Breaks the message at newlines into at most 60 lines of at most 300 bytes each; further bytes of
// a long line are dropped. Tabs become four spaces and are appended without the length check. An
// empty text still yields one empty line.
std::vector<std::string> splitLines(const char* text) {
    std::vector<std::string> lines(1);
    for (const char* p = text; *p && lines.size() < 60; p++) {
        if (*p == '\n')
            lines.emplace_back();
        else if (*p == '\t')
            lines.back() += "    ";
        else if (lines.back().size() < 300)
            lines.back() += *p;
    }
    return lines;
}

// Sizes the dialog to the widest of its text, the 360-pixel minimum for a field and the button
// row, plus a margin on each side, then stacks the text, the field and the buttons vertically.
// With one 16-pixel line, a field and two buttons this gives width 360 + 28 = 388, fieldTop 37,
// buttonTop 75 and height 115.
void layout(Dialog* dialog) {
    int textWidth = 0;
    for (const std::string& line : dialog->lines)
        textWidth = std::max(textWidth, measure(dialog->font, line));
    if (dialog->hasField) textWidth = std::max(textWidth, 360);
    // Two buttons take 2 × 86 − 10 = 162 pixels, and three take 248.
    int rowWidth = (int)dialog->buttons.size() * (ButtonWidth + ButtonGap) - ButtonGap;
    dialog->width = std::max(textWidth, rowWidth) + 2 * Margin;
    int y = Margin + (int)dialog->lines.size() * dialog->font.lineHeight;
    if (dialog->hasField) {
        dialog->fieldTop = y + Margin / 2;
        y = dialog->fieldTop + dialog->font.lineHeight + 8;
    }
    dialog->buttonTop = y + Margin;
    dialog->height = dialog->buttonTop + ButtonHeight + Margin;
}

// Centres the button row. For width 388 and two buttons the row is 162 wide, so the buttons start
// at 113 and 199. The painter and the click test both use this, so they always agree.
int buttonLeft(const Dialog* dialog, int index) {
    int rowWidth = (int)dialog->buttons.size() * (ButtonWidth + ButtonGap) - ButtonGap;
    return (dialog->width - rowWidth) / 2 + index * (ButtonWidth + ButtonGap);
}

// Redraws everything from the Dialog state on each paint message. It draws the background and
// border, then the field, then the button faces, with the focused button outlined twice as thick
// in the focus colour. All text goes on top, and the picture is then copied to the window.
void paintDialog(PlatformWindow* window, Dialog* dialog) {
    Picture& picture = dialog->picture;
    picture.resize(dialog->width, dialog->height);
    picture.fill(0, 0, dialog->width, dialog->height, Face);
    picture.frame(0, 0, dialog->width, dialog->height, 1, Frame); // framed also without a manager
    if (dialog->hasField) {
        picture.fill(Margin, dialog->fieldTop, dialog->width - 2 * Margin,
                     dialog->font.lineHeight + 8, Field);
        picture.frame(Margin, dialog->fieldTop, dialog->width - 2 * Margin,
                      dialog->font.lineHeight + 8, 1, Frame);
    }
    for (size_t i = 0; i < dialog->buttons.size(); i++) {
        int left = buttonLeft(dialog, (int)i);
        picture.fill(left, dialog->buttonTop, ButtonWidth, ButtonHeight, ButtonFace);
        bool focused = (int)i == dialog->focused;
        picture.frame(left, dialog->buttonTop, ButtonWidth, ButtonHeight, focused ? 2 : 1,
                      focused ? Focus : Frame);
    }
    for (size_t i = 0; i < dialog->lines.size(); i++)
        picture.text(dialog->font, Margin, Margin + (int)i * dialog->font.lineHeight,
                     dialog->lines[i], Ink);
    if (dialog->hasField) {
        // The end of a long path is the part that matters.
        std::string shown = toLatin1(dialog->field) + "_";
        // Drops leading characters until the text and its '_' cursor fit inside the field's
        // padding. At least the cursor always remains.
        while (shown.size() > 1 && measure(dialog->font, shown) > dialog->width - 2 * Margin - 8)
            shown.erase(0, 1);
        picture.text(dialog->font, Margin + 4, dialog->fieldTop + 4, shown, Ink);
    }
    for (size_t i = 0; i < dialog->buttons.size(); i++) {
        const char* text = label(dialog->buttons[i]);
        // Centres each label in its button. A label wider than the button gets a negative offset
        // and starts to the left of the button.
        int left = buttonLeft(dialog, (int)i) + (ButtonWidth - measure(dialog->font, text)) / 2;
        picture.text(dialog->font, left,
                     dialog->buttonTop + (ButtonHeight - dialog->font.lineHeight) / 2, text, Ink);
    }
    picture.put(window);
}

// Ends the modal loop; the answer becomes the result that RunModal hands back to runDialog.
void answer(PlatformWindow* window, PlatformBoxAnswer chosen) {
    PlatformWindow_EndModal(window, chosen);
}

// Enter gives the focused button's answer and Escape gives the dialog's escape answer; both end
// the loop at once, without a repaint. Every other key handled here changes the focus or the field
// and then invalidates the window so it repaints.
void onKey(PlatformWindow* window, Dialog* dialog, const PlatformMessage* message) {
    int count = (int)dialog->buttons.size();
    switch (message->key) {
    case PLATFORM_KEY_ENTER:
        answer(window, dialog->buttons[dialog->focused]);
        return;
    case PLATFORM_KEY_ESCAPE:
        answer(window, dialog->escape);
        return;
    case PLATFORM_KEY_TAB:
    case PLATFORM_KEY_LEFT:
    case PLATFORM_KEY_RIGHT: {
        bool back = message->key == PLATFORM_KEY_LEFT ||
                    (message->key == PLATFORM_KEY_TAB && message->shift);
        // Adding count − 1 steps back one place modulo count. With 3 buttons, focus 0 goes back to
        // 2, and going forward from 2 returns to 0.
        dialog->focused = (dialog->focused + (back ? count - 1 : 1)) % count;
        break;
    }
    case PLATFORM_KEY_BACKSPACE:
        // Only acts when there is a field. Backspace on an empty field still triggers a repaint.
        if (dialog->hasField && !dialog->field.empty()) dialog->field.pop_back();
        break;
    default:
        // Typed text goes to the field as UTF-8.
        if (!dialog->hasField || !message->character || dialog->field.size() > 4000) return;
        if (message->character < 0x80) {
            dialog->field += (char)message->character;
        } else {
            // A character from 0x80 up is written as a two-byte sequence, so 0xE9 becomes C3 A9.
            dialog->field += (char)(0xC0 | (message->character >> 6));
            dialog->field += (char)(0x80 | (message->character & 0x3F));
        }
        break;
    }
    PlatformWindow_Invalidate(window);
}

// A left press inside any button's rectangle answers with that button at once, without waiting for
// the release. Presses elsewhere, and presses of other pointer buttons, are ignored.
void onPress(PlatformWindow* window, Dialog* dialog, const PlatformMessage* message) {
    if (message->button != PLATFORM_BUTTON_LEFT) return;
    for (size_t i = 0; i < dialog->buttons.size(); i++) {
        int left = buttonLeft(dialog, (int)i);
        if (message->x >= left && message->x < left + ButtonWidth &&
            message->y >= dialog->buttonTop && message->y < dialog->buttonTop + ButtonHeight) {
            answer(window, dialog->buttons[i]);
            return;
        }
    }
}

// Window handler for the dialog. It returns 1 for the four message kinds it handles and 0 for all
// others.
int dialogProcedure(PlatformWindow* window, const PlatformMessage* message, void* context) {
    Dialog* dialog = (Dialog*)context;
    switch (message->kind) {
    case PLATFORM_MESSAGE_PAINT:
        paintDialog(window, dialog);
        // Exposed means viewable: now the keyboard can be given to it.
        if (!dialog->activated) PlatformWindow_Activate(window);
        dialog->activated = true;
        return 1;
    case PLATFORM_MESSAGE_KEY_DOWN:
        onKey(window, dialog, message);
        return 1;
    case PLATFORM_MESSAGE_POINTER_PRESS:
        onPress(window, dialog, message);
        return 1;
    case PLATFORM_MESSAGE_CLOSE:
        // Closing the window through its frame counts as Escape.
        answer(window, dialog->escape);
        return 1;
    default:
        return 0;
    }
}

// Shows the dialog over its owner (or the screen) and waits for the answer.
PlatformBoxAnswer runDialog(PlatformWindow* owner, const char* caption, Dialog* dialog) {
    // The font lives only for this call: it is opened here and closed after the window is deleted.
    // Layout has to follow the opening because it measures with the font.
    dialog->font = openFont();
    layout(dialog);
    PlatformWindowSpec spec = {};
    spec.title = caption;
    spec.className = "TarnDialog";
    spec.width = dialog->width;
    spec.height = dialog->height;
    spec.x = spec.y = -1;
    if (owner) {
        // Centres the dialog over the owner's rectangle, clamped so it never starts left of or
        // above 0. A 388-wide dialog over an owner at x 100 with width 200 starts at 100 + (200 −
        // 388) / 2 = 6.
        spec.x = std::max(0, owner->x + (owner->width - dialog->width) / 2);
        spec.y = std::max(0, owner->y + (owner->height - dialog->height) / 2);
    }
    spec.type = PLATFORM_WINDOW_DIALOG;
    spec.frame = 1;
    spec.owner = owner;
    PlatformWindow* window = nullptr;
    // Stays PLATFORM_ANSWER_NONE when the window cannot be created or the modal loop fails.
    PlatformBoxAnswer chosen = PLATFORM_ANSWER_NONE;
    // The Dialog is passed as the handler's context, so it must stay alive until the window is
    // deleted below.
    if (PlatformWindow_Create(&window, &spec, dialogProcedure, dialog)) {
        intptr_t result = 0;
        if (PlatformWindow_RunModal(window, &result)) chosen = (PlatformBoxAnswer)result;
        PlatformWindow_Delete(&window);
    }
    PlatformFont_Close(&dialog->font.font);
    return chosen;
}

// Maps the button set to its answers in display order. Any other set gets a single OK button, so
// the list is never empty; escapeOf, onKey and layout rely on that.
std::vector<PlatformBoxAnswer> buttonsOf(PlatformBoxButtons buttons) {
    switch (buttons) {
    case PLATFORM_BUTTONS_OK_CANCEL:
        return {PLATFORM_ANSWER_OK, PLATFORM_ANSWER_CANCEL};
    case PLATFORM_BUTTONS_YES_NO:
        return {PLATFORM_ANSWER_YES, PLATFORM_ANSWER_NO};
    case PLATFORM_BUTTONS_YES_NO_CANCEL:
        return {PLATFORM_ANSWER_YES, PLATFORM_ANSWER_NO, PLATFORM_ANSWER_CANCEL};
    default:
        return {PLATFORM_ANSWER_OK};
    }
}

// Escape and the close button take the answer that commits to nothing.
PlatformBoxAnswer escapeOf(const std::vector<PlatformBoxAnswer>& buttons) {
    // Prefers Cancel, then No, then the first button. Yes/No/Cancel gives Cancel, Yes/No gives No,
    // and a lone OK gives OK.
    for (PlatformBoxAnswer wanted : {PLATFORM_ANSWER_CANCEL, PLATFORM_ANSWER_NO})
        if (std::find(buttons.begin(), buttons.end(), wanted) != buttons.end()) return wanted;
    return buttons.front();
}

// ---- Choosers ------------------------------------------------------------------------

bool installed(const char* program) {
    // Looks in each PATH entry for an executable with the program's name. When PATH is unset,
    // /usr/bin and /bin are searched.
    const char* path = getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // Runs once past the last colon so the final entry is also tried. Empty entries, such as those
    // from a doubled colon, are skipped by the end > start test.
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return true;
        // After the last entry, end equals the size and start becomes size + 1, which ends the
        // loop.
        start = end + 1;
    }
    return false;
}

// Runs the program, keeping the windows painted while it runs; its first
// line of output, and whether it ended with status 0.
bool runChooser(const std::vector<std::string>& argv, std::string* output) {
    int pipeEnds[2];
    // Both ends close on exec. The child therefore keeps only the copy duplicated onto its
    // standard output, and no other descriptor of the pipe reaches it.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    std::vector<char*> arguments;
    for (const std::string& argument : argv)
        arguments.push_back((char*)argument.c_str());
    arguments.push_back(nullptr);
    pid_t child;
    // Searches PATH for the program and passes this process's environment. The result is an error
    // number, not -1 with errno set.
    int failed = posix_spawnp(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end at once. Otherwise the read loop would never see end of file
    // when the child exits.
    close(pipeEnds[1]);
    if (failed) {
        close(pipeEnds[0]);
        PlatformUI_Log("Unable to run %s (%d)\n", argv[0].c_str(), failed);
        return false;
    }
    std::string text;
    for (;;) {
        // Keeps the application's windows answering while the chooser is open, checking the pipe
        // every 20 milliseconds.
        Platform_PumpMessages();
        pollfd watched = {pipeEnds[0], POLLIN, 0};
        if (poll(&watched, 1, 20) <= 0) continue;
        char buffer[4096];
        ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
        // An interrupted read is retried; any other error, or end of file, ends the reading.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Once 65536 bytes are held, further output is read and dropped, so the pipe keeps
        // draining while the child writes.
        if (text.size() < 65536) text.append(buffer, (size_t)got);
    }
    close(pipeEnds[0]);
    int status = 0;
    // Reaps the child, retrying whenever a signal interrupts the wait.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    size_t end = text.find('\n');
    *output = text.substr(0, end);
    // A child killed by a signal, or one that exits with a non-zero code, counts as failure even
    // if it printed a path.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Copies the path and its terminating NUL into the caller's buffer. A 10-byte path needs a size of
// at least 11; otherwise the buffer is emptied and the choice is reported as failed.
PlatformChoice deliverPath(const std::string& chosen, char* path, int size) {
    if (chosen.size() + 1 > (size_t)size) {
        path[0] = 0;
        return PLATFORM_CHOICE_FAILED;
    }
    memcpy(path, chosen.c_str(), chosen.size() + 1);
    return PLATFORM_CHOICE_MADE;
}

// Turns a null C string into an empty string, so request fields may be left null.
std::string text(const char* value) {
    return value ? value : "";
}

// Joins with exactly one slash: '/tmp' and 'a' give '/tmp/a', '/tmp/' keeps its own slash, and an
// empty folder yields the name alone.
std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// The desktop's chooser: cancelling ends it with status 1 and no output.
PlatformChoice desktopChooser(const std::vector<std::string>& argv, char* path, int size) {
    std::string chosen;
    // A failure to run, a non-zero exit or empty output all count as cancelled, never as failed.
    if (!runChooser(argv, &chosen) || chosen.empty()) return PLATFORM_CHOICE_CANCELLED;
    return deliverPath(chosen, path, size);
}

// Built-in chooser: a dialog that shows the title as its prompt, or 'Path:' when there is no
// title, with an editable field that starts at the proposed path.
PlatformChoice promptForPath(PlatformWindow* owner, const char* title, const std::string& initial,
                             char* path, int size) {
    Dialog dialog;
    dialog.lines = splitLines(title && *title ? title : "Path:");
    dialog.hasField = true;
    dialog.field = initial;
    dialog.buttons = {PLATFORM_ANSWER_OK, PLATFORM_ANSWER_CANCEL};
    dialog.escape = PLATFORM_ANSWER_CANCEL;
    // Only OK with a non-empty field yields a path. Escape, closing the window, Cancel or a window
    // that could not be created all give cancelled.
    if (runDialog(owner, title ? title : "", &dialog) != PLATFORM_ANSWER_OK || dialog.field.empty())
        return PLATFORM_CHOICE_CANCELLED;
    return deliverPath(dialog.field, path, size);
}

} // namespace

// Builds a box from the request: the text split into lines, the buttons from the set, and the
// escape answer from escapeOf. Focus starts on the default answer when that answer is one of the
// buttons, and on the first button otherwise.
PlatformBoxAnswer X11_MessageBox(PlatformWindow* owner, const PlatformBoxRequest* request) {
    Dialog dialog;
    dialog.lines = splitLines(request->text);
    dialog.buttons = buttonsOf(request->buttons);
    dialog.escape = escapeOf(dialog.buttons);
    auto initial = std::find(dialog.buttons.begin(), dialog.buttons.end(), request->defaultAnswer);
    dialog.focused = initial == dialog.buttons.end() ? 0 : (int)(initial - dialog.buttons.begin());
    return runDialog(owner, request->caption, &dialog);
}

// Which chooser runs: "zenity", "kdialog" or "" for the built-in prompt.
const char* X11_ChooserProgram(void) {
    // Checks PATH on every call, and the first program found wins.
    if (installed("zenity")) return "zenity";
    if (installed("kdialog")) return "kdialog";
    return "";
}

// Proposes the request's folder and file name joined together, then tries the first chooser
// program, the second, and finally the built-in prompt. Filters come in pairs: element 2i is a
// description and element 2i + 1 is its pattern.
PlatformChoice X11_ChooseSaveFile(PlatformWindow* owner, const PlatformSaveRequest* request,
                                  char* path, int size) {
    std::string proposal = joinPath(text(request->folder), text(request->fileName));
    std::string program = X11_ChooserProgram();
    if (program == "zenity") {
        // Each argument is a separate vector element, so titles and paths containing spaces or
        // quotes reach the program unchanged, with no shell involved.
        std::vector<std::string> argv = {"zenity", "--file-selection", "--save",
                                         "--title=" + text(request->title),
                                         "--filename=" + proposal};
        if (request->confirmOverwrite) argv.push_back("--confirm-overwrite");
        // One option per filter pair, in the form 'description | pattern'.
        for (int i = 0; request->filters && i < request->filterCount; i++)
            argv.push_back("--file-filter=" + text(request->filters[2 * i]) + " | " +
                           text(request->filters[2 * i + 1]));
        return desktopChooser(argv, path, size);
    }
    if (program == "kdialog") {
        std::string patterns;
        for (int i = 0; request->filters && i < request->filterCount; i++)
            patterns += (i ? "\n" : "") + text(request->filters[2 * i + 1]) + "|" +
                        text(request->filters[2 * i]);
        // Overwrite confirmation is only passed to the first program; this one and the built-in
        // prompt do not use confirmOverwrite.
        return desktopChooser(
            {"kdialog", "--title", text(request->title), "--getsavefilename", proposal, patterns},
            path, size);
    }
    // The built-in prompt offers no filters.
    return promptForPath(owner, request->title, proposal, path, size);
}

PlatformChoice X11_ChooseFolder(PlatformWindow* owner, const char* title, const char* root,
                                const char* initial, char* path, int size) {
    // Starts at initial, or at root when initial is null or empty.
    std::string start = text(initial).empty() ? text(root) : text(initial);
    std::string program = X11_ChooserProgram();
    // joinPath with an empty name adds a trailing slash unless start already ends with one.
    if (program == "zenity")
        return desktopChooser({"zenity", "--file-selection", "--directory",
                               "--title=" + text(title), "--filename=" + joinPath(start, "")},
                              path, size);
    if (program == "kdialog")
        return desktopChooser({"kdialog", "--title", text(title), "--getexistingdirectory", start},
                              path, size);
    return promptForPath(owner, title, start, path, size);
}
