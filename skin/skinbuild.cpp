/*
 * Turns a skin document's XML elements into calls on dialog and control objects.
 * SkinBuild_ApplyGeneral and SkinBuild_ApplyControl walk the element children of a node with
 * forEachChild, and wrap each one in an Element that decodes its text and attributes. For a
 * control, applyCommon takes the shared properties first, and only the elements it declines reach
 * the per-type apply function chosen by the control's Type. Word tables map case-insensitive words
 * to numbers through lookup, and wordBits ORs together the values of a separated word list.
 * Unknown words are logged or ignored; they never fail the whole call.
 */
#include "skin/skinbuild.h"

#include "platform/window.h"
#include "runtime/vela-core.h"
#include "runtime/xml.h"
#include "skin/banim.h"
#include "skin/bbutton.h"
#include "skin/bdialog.h"
#include "skin/bitmap.h"
#include "skin/bprogress.h"
#include "skin/bstatic.h"
#include "skin/font.h"
#include "skin/skin.h"

namespace {

// One entry of a word table: a name matched without regard to case, and the number it stands for.
struct Word {
    const char* Name;
    int Value;
};

// Element names that build controls; SkinBuild_ControlType answers 0 for any name not listed here.
const Word ControlTypes[] = {{"Static", BCONTROL_STATIC},
                             {"Button", BCONTROL_BUTTON},
                             {"Progress", BCONTROL_PROGRESS},
                             {"Animation", BCONTROL_ANIM}};
// "Left" and "Down" are accepted words that add no bit, so "Left, Up" gives just FONT_ALIGN_UP.
const Word AlignWords[] = {{"Right", FONT_ALIGN_RIGHT},
                           {"Up", FONT_ALIGN_UP},
                           {"CenterX", FONT_ALIGN_CENTERX},
                           {"CenterY", FONT_ALIGN_CENTERY},
                           {"Multiline", FONT_ALIGN_MULTILINE},
                           {"Wordbreak", FONT_ALIGN_WORDBREAK},
                           {"Left", 0},
                           {"Down", 0}};
const Word StyleWords[] = {{"Italic", FONT_ITALIC},
                           {"Bold", FONT_BOLD},
                           {"Underline", FONT_UNDERLINE},
                           {"Thin", FONT_THIN}};
// Bit 1 turns into BDialog_SetMoveAll and bit 2 only produces a log line in applyGeneralElement.
const Word DialogStyles[] = {{"MoveAll", 1}, {"AlwaysOnTop", 2}};
const Word Blends[] = {{"None", BLEND_NONE},
                       {"Opacity", BLEND_OPACITY},
                       {"Lighten", BLEND_LIGHTEN},
                       {"Darken", BLEND_DARKEN},
                       {"Difference", BLEND_DIFFERENCE},
                       {"Screen", BLEND_SCREEN},
                       {"Multiply", BLEND_MULTIPLY},
                       {"Exclusion", BLEND_EXCLUSION},
                       {"Color Dodge", BLEND_COLOR_DODGE}};
const Word Transitions[] = {{"Square", TRANSITION_SQUARE},
                            {"Sawtooth", TRANSITION_SAWTOOTH},
                            {"Triangle", TRANSITION_TRIANGLE},
                            {"Random", TRANSITION_RANDOM}};
const Word ButtonKinds[] = {{"Normal", BBUTTON_NORMAL}, {"Checkbox", BBUTTON_CHECKBOX}};
const Word AnimModes[] = {{"Rate", BANIM_RATE}, {"Value", BANIM_VALUE}, {"Manual", BANIM_MANUAL}};
const Word DialogModes[] = {
    {"Normal", BDIALOG_MODE_NORMAL}, {"Move", BDIALOG_MODE_MOVE}, {"Pulse", BDIALOG_MODE_PULSE}};
// The values are the mode numbers handed to BButton_SetImage; a Mode word not in this table gives
// 0 through modeOf.
const Word ButtonModes[] = {{"Normal", 1},   {"Checked", 2}, {"Clicked", 3},
                            {"Disabled", 4}, {"Hover", 5},   {"HoverChecked", 6},
                            {"Focus", 7},    {"Pulse", 8},   {"Hit", 9}};
const Word ProgressModes[] = {{"Empty", 1}, {"Full", 2}, {"Done", 3},
                              {"Flow", 4},  {"Edge", 5}, {"Pulse", 6}};

// Returns the first entry whose name matches without regard to case; on a miss *value is left as
// it was, which callers rely on by presetting it.
template <size_t N> int lookup(const Word (&table)[N], const char* name, int* value) {
    for (const Word& word : table)
        if (String_EqualNoCase(word.Name, name)) {
            *value = word.Value;
            return 1;
        }
    return 0;
}

// ORs the values of every known word in a list split on ',', spaces, tabs and line breaks; unknown
// words are skipped. Example: "Bold, Italic" gives FONT_BOLD | FONT_ITALIC, and "Bold,,Heavy"
// gives FONT_BOLD.
template <size_t N> int wordBits(const Word (&table)[N], const char* words) {
    int bits = 0;
    const char* p = words;
    while (*p) {
        // Skips any run of separators, so doubled commas or trailing spaces add no empty words.
        while (*p == ',' || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            p++;
        char word[SKIN_NAME_SIZE];
        int length = 0;
        while (*p && *p != ',' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
            // A word longer than the buffer is cut to SKIN_NAME_SIZE - 1 characters and looked up
            // in that cut form, while p still moves past the whole word.
            if (length < (int)sizeof word - 1) word[length++] = *p;
            p++;
        }
        word[length] = 0;
        int value;
        // The length test keeps a trailing separator run from producing an empty lookup.
        if (length && lookup(table, word, &value)) bits |= value;
    }
    return bits;
}

// ---- Reading an element ----------------------------------------------------------------

struct Element {
    // The document and node stay borrowed from the caller; Element owns nothing and is cheap to
    // pass by value.
    XML* Document;
    XMLNode* Node;
    // Points at the name string that the XML document holds, so it is valid only while the
    // document is.
    const char* Name;

    // The decoded text; empty when there is none.
    void text(char* buffer, int size) const {
        const char* raw = nullptr;
        XML_GetText(Document, Node, &raw);
        buffer[0] = 0;
        if (raw) XML_Decode(raw, buffer, size);
    }
    // The element's decoded text read as a boolean, with defaultValue handed to String_ToBool for
    // it to fall back on.
    int boolean(int defaultValue) const {
        char buffer[SKIN_TEXT_SIZE];
        text(buffer, sizeof buffer);
        int value;
        String_ToBool(buffer, &value, defaultValue);
        return value;
    }
    // Returns 0 with an empty buffer when the attribute is absent; otherwise the entity-decoded
    // value, cut to size.
    int attribute(const char* name, char* buffer, int size) const {
        char raw[SKIN_TEXT_SIZE];
        if (!XML_GetAttribute(Document, Node, name, raw, sizeof raw)) {
            buffer[0] = 0;
            return 0;
        }
        XML_Decode(raw, buffer, size);
        return 1;
    }
    // Leaves *value untouched when the attribute is absent, so a caller can preload the current
    // setting and overwrite only what the element gives.
    int attributeInt(const char* name, int* value) const {
        char buffer[SKIN_TEXT_SIZE];
        if (!attribute(name, buffer, sizeof buffer)) return 0;
        *value = (int)String_ToInt(buffer);
        return 1;
    }
    int attributeReal(const char* name, double* value) const {
        char buffer[SKIN_TEXT_SIZE];
        if (!attribute(name, buffer, sizeof buffer)) return 0;
        *value = String_ToFloat(buffer);
        return 1;
    }
    // Unlike attributeInt this always produces a value: an absent attribute passes an empty string
    // to String_ToBool together with defaultValue.
    int attributeBool(const char* name, int defaultValue) const {
        char buffer[SKIN_TEXT_SIZE];
        attribute(name, buffer, sizeof buffer);
        int value;
        String_ToBool(buffer, &value, defaultValue);
        return value;
    }
    // Compares the element's name without regard to case.
    int is(const char* name) const { return String_EqualNoCase(Name, name); }
};

// Calls visit for each element node from first through its following siblings; text, comments and
// nameless nodes are skipped, and the walk stops when no next sibling is reported.
template <typename Visit> void forEachChild(XML* document, XMLNode* first, Visit visit) {
    for (XMLNode* node = first; node;) {
        int kind = 0;
        XML_GetKind(document, node, &kind);
        const char* name = nullptr;
        XML_GetName(document, node, &name);
        if (kind == XMLNODE_ELEMENT && name) visit(Element{document, node, name});
        if (!XML_NextSibling(document, node, &node)) break;
    }
}

// Reads an element's image with its Mode and Alpha attributes; null when
// the image cannot be had (logged).
Bitmap* loadModeImage(Skin* skin, SkinDialog* dialog, const Element& e, int mode, int* alpha) {
    // The element's text is the image name, scaled to the dialog's scale; mode is used only in the
    // log line.
    char name[SKIN_TEXT_SIZE];
    e.text(name, sizeof name);
    *alpha = e.attributeBool("Alpha", 0);
    Bitmap* bitmap = nullptr;
    if (!Skin_LoadImageScaled(skin, name, BDialog_GetScale(dialog->Window), &bitmap)) {
        Debug_Print("No image found for [%d/%s]\n", mode, name);
        return nullptr;
    }
    return bitmap;
}

// Returns 0 both when Mode is absent and when its word is not in the table; no table entry has an
// empty name, so an empty word never matches.
int modeOf(const Element& e, const Word* table, int count) {
    char word[SKIN_NAME_SIZE];
    e.attribute("Mode", word, sizeof word);
    for (int i = 0; i < count; i++)
        if (String_EqualNoCase(table[i].Name, word)) return table[i].Value;
    return 0;
}

// 1 only for a known Blend word; an unknown word is logged with the caller's format, which takes
// that word as its single argument, and an absent attribute returns 0 silently.
int blendOf(const Element& e, const char* message, int* blend) {
    char word[SKIN_NAME_SIZE];
    if (!e.attribute("Blend", word, sizeof word)) return 0;
    if (lookup(Blends, word, blend)) return 1;
    Debug_Print(message, word);
    return 0;
}

// ---- Properties every control has ----------------------------------------------------

void setName(SkinControl* c, const char* name) {
    // setName, setVisible and setDisabled route a call to the object type named by Type; any other
    // Type does nothing.
    switch (c->Type) {
    case BCONTROL_STATIC:
        BStatic_SetName((BStatic*)c->Object, name);
        break;
    case BCONTROL_BUTTON:
        BButton_SetName((BButton*)c->Object, name);
        break;
    case BCONTROL_PROGRESS:
        BProgress_SetName((BProgress*)c->Object, name);
        break;
    case BCONTROL_ANIM:
        BAnim_SetName((BAnim*)c->Object, name);
        break;
    }
}

void setVisible(SkinControl* c, int visible) {
    switch (c->Type) {
    case BCONTROL_STATIC:
        BStatic_SetVisible((BStatic*)c->Object, visible);
        break;
    case BCONTROL_BUTTON:
        BButton_SetVisible((BButton*)c->Object, visible);
        break;
    case BCONTROL_PROGRESS:
        BProgress_SetVisible((BProgress*)c->Object, visible);
        break;
    case BCONTROL_ANIM:
        BAnim_SetVisible((BAnim*)c->Object, visible);
        break;
    }
}

void setDisabled(SkinControl* c, int disabled) {
    switch (c->Type) {
    case BCONTROL_STATIC:
        BStatic_SetDisabled((BStatic*)c->Object, disabled);
        break;
    case BCONTROL_BUTTON:
        BButton_SetDisabled((BButton*)c->Object, disabled);
        break;
    case BCONTROL_PROGRESS:
        BProgress_SetDisabled((BProgress*)c->Object, disabled);
        break;
    case BCONTROL_ANIM:
        BAnim_SetDisabled((BAnim*)c->Object, disabled);
        break;
    }
}

// Reads the current position, overrides only the coordinates the element gives, then writes both
// back. Example: at (10, 20), an element with only X="5" moves the control to (5, 20).
void setPosition(SkinControl* c, const Element& e) {
    int x = 0, y = 0;
    switch (c->Type) {
    case BCONTROL_STATIC:
        BStatic_GetPosition((BStatic*)c->Object, &x, &y);
        break;
    case BCONTROL_BUTTON:
        BButton_GetPosition((BButton*)c->Object, &x, &y);
        break;
    case BCONTROL_PROGRESS:
        BProgress_GetPosition((BProgress*)c->Object, &x, &y);
        break;
    case BCONTROL_ANIM:
        BAnim_GetPosition((BAnim*)c->Object, &x, &y);
        break;
    }
    e.attributeInt("X", &x);
    e.attributeInt("Y", &y);
    switch (c->Type) {
    case BCONTROL_STATIC:
        BStatic_SetPosition((BStatic*)c->Object, x, y);
        break;
    case BCONTROL_BUTTON:
        BButton_SetPosition((BButton*)c->Object, x, y);
        break;
    case BCONTROL_PROGRESS:
        BProgress_SetPosition((BProgress*)c->Object, x, y);
        break;
    case BCONTROL_ANIM:
        BAnim_SetPosition((BAnim*)c->Object, x, y);
        break;
    }
}

// 1 when the element was one of the common properties.
int applyCommon(Skin* skin, SkinControl* c, const Element& e) {
    // Name, Contents, Visible, Disabled and Position are taken here before any per-type handling,
    // so a type function never sees them.
    char text[SKIN_TEXT_SIZE];
    if (e.is("Name")) {
        e.text(text, sizeof text);
        setName(c, text);
    } else if (e.is("Contents")) {
        e.text(text, sizeof text);
        // Contents lives on the SkinControl, which the skin's lock guards, not the control object.
        MUTEX_LOCK(skin->Lock);
        String_Copy(c->Contents, text, sizeof c->Contents);
        MUTEX_UNLOCK(skin->Lock);
    } else if (e.is("Visible")) {
        // A Visible or Disabled element with empty text passes 1 as the default.
        setVisible(c, e.boolean(1));
    } else if (e.is("Disabled")) {
        setDisabled(c, e.boolean(1));
    } else if (e.is("Position")) {
        setPosition(c, e);
    } else {
        return 0;
    }
    return 1;
}

// ---- Each kind of control --------------------------------------------------------------

void applyStatic(BStatic* s, const Element& e) {
    // Only the Foreground attribute is read; a Color element without it changes nothing.
    if (e.is("Color")) {
        int rgb;
        // Swaps the lowest and third bytes and keeps the middle one, so 0x112233 is handed over as
        // 0x332211.
        if (e.attributeInt("Foreground", &rgb))
            BStatic_SetColour(
                s, (uint32_t)(((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF)));
    } else if (e.is("Font")) {
        char face[BOBJECT_NAME_SIZE], named[BOBJECT_NAME_SIZE], words[SKIN_TEXT_SIZE];
        int width, height, style;
        // Starts from the current font so that absent Name, Width and Height attributes keep their
        // values.
        BStatic_GetFont(s, face, sizeof face, &width, &height, &style);
        if (e.attribute("Name", named, sizeof named)) String_Copy(face, named, sizeof face);
        e.attributeInt("Width", &width);
        e.attributeInt("Height", &height);
        // Style, unlike the other attributes, is not taken from the current font: an element
        // without Style sets style 0.
        style = e.attribute("Style", words, sizeof words) ? SkinBuild_StyleBits(words) : 0;
        BStatic_SetFont(s, face, width, height, style);
        // Align is changed only when the attribute is present.
        if (e.attribute("Align", words, sizeof words))
            BStatic_SetAlign(s, SkinBuild_AlignBits(words));
    } else if (e.is("Size")) {
        // Same read-then-override pattern as setPosition, for width and height.
        int width = 0, height = 0;
        BStatic_GetSize(s, &width, &height);
        e.attributeInt("Width", &width);
        e.attributeInt("Height", &height);
        BStatic_SetSize(s, width, height);
    }
}

void applyButton(Skin* skin, SkinDialog* dialog, BButton* b, const Element& e) {
    char word[SKIN_TEXT_SIZE];
    double rate;
    int value;
    // Focused and Checked read the element's text as a boolean, defaulting to 1.
    if (e.is("Focused")) {
        BButton_SetFocused(b, e.boolean(1));
    } else if (e.is("Checked")) {
        BButton_SetChecked(b, e.boolean(1));
    } else if (e.is("Type")) {
        // The button kind is the element's text, not an attribute.
        e.text(word, sizeof word);
        if (lookup(ButtonKinds, word, &value))
            BButton_SetKind(b, value);
        else
            Debug_Print("Unknown button type mode [%s]\n", word);
    } else if (e.is("Pulse")) {
        if (e.attributeReal("Rate", &rate)) BButton_SetPulseRate(b, rate);
        if (blendOf(e, "Unknown pulse blend mode [%s]\n", &value)) BButton_SetPulseBlend(b, value);
    } else if (e.is("Switch")) {
        if (e.attributeReal("Rate", &rate)) BButton_SetSwitchRate(b, rate);
        // Reverse is always set, to 0 when the attribute is absent, so a Switch element without it
        // clears any earlier Reverse.
        BButton_SetReverse(b, e.attributeBool("Reverse", 0));
        if (e.attribute("Transition", word, sizeof word)) {
            if (lookup(Transitions, word, &value))
                BButton_SetTransition(b, value);
            else
                Debug_Print("Unknown transition mode [%s]\n", word);
        }
        if (blendOf(e, "Unknown switch blend mode [%s]\n", &value))
            BButton_SetSwitchBlend(b, value);
    } else if (e.is("Image")) {
        // A missing or unknown Mode still loads the image and passes mode 0 to BButton_SetImage.
        int mode = modeOf(e, ButtonModes, (int)(sizeof ButtonModes / sizeof ButtonModes[0])), alpha;
        if (Bitmap* bitmap = loadModeImage(skin, dialog, e, mode, &alpha)) {
            BButton_SetImage(b, mode, alpha, bitmap);
            // The loaded bitmap is destroyed here after the set, so it never outlives this
            // element.
            Bitmap_Destroy(&bitmap);
        }
    }
}

void applyProgress(Skin* skin, SkinDialog* dialog, BProgress* p, const Element& e) {
    int value;
    if (e.is("AlphaInterpolate")) {
        // The element's text sets the flag, and its Window attribute, when present, sets the
        // interpolation window.
        BProgress_SetAlphaInterpolate(p, e.boolean(1));
        if (e.attributeInt("Window", &value)) BProgress_SetInterpolateWindow(p, value);
    } else if (e.is("Edge")) {
        if (e.attributeInt("Width", &value)) BProgress_SetEdgeWidth(p, value);
    } else if (e.is("Image")) {
        // Mode 0 results from a missing or unknown Mode, as for buttons.
        int mode = modeOf(e, ProgressModes, (int)(sizeof ProgressModes / sizeof ProgressModes[0]));
        int alpha;
        if (Bitmap* bitmap = loadModeImage(skin, dialog, e, mode, &alpha)) {
            BProgress_SetImage(p, mode, alpha, bitmap);
            Bitmap_Destroy(&bitmap);
        }
    }
}

void applyAnim(Skin* skin, SkinDialog* dialog, BAnim* a, const Element& e) {
    char word[SKIN_TEXT_SIZE];
    double real;
    int value;
    if (e.is("Switch")) {
        // Rate and Window change only when present; Mode is logged when its word is unknown.
        if (e.attributeReal("Rate", &real)) BAnim_SetRate(a, real);
        if (e.attribute("Mode", word, sizeof word)) {
            if (lookup(AnimModes, word, &value))
                BAnim_SetMode(a, value);
            else
                Debug_Print("Unknown switch mode [%s]\n", word);
        }
        // Reverse is set on every Switch element, to 0 when absent.
        BAnim_SetReverse(a, e.attributeBool("Reverse", 0));
        if (e.attributeReal("Window", &real)) BAnim_SetWindow(a, real);
        // The log text for an unknown blend here names a pulse blend, though the setting goes to
        // BAnim_SetBlend.
        if (blendOf(e, "Unknown pulse blend mode [%s]\n", &value)) BAnim_SetBlend(a, value);
    } else if (e.is("Image")) {
        // Frame and Start are read before the frame check; Start defaults to 0 and Frame to 0 when
        // absent.
        int frame = 0, alpha;
        e.attributeInt("Frame", &frame);
        double start = 0;
        e.attributeReal("Start", &start);
        if (frame == 0) return; // frame 0 sets nothing
        if (Bitmap* bitmap = loadModeImage(skin, dialog, e, frame, &alpha)) {
            // The frame's start time is recorded only when the frame image was accepted.
            if (BAnim_SetFrameImage(a, frame, alpha, bitmap)) BAnim_SetFrameStart(a, frame, start);
            Bitmap_Destroy(&bitmap);
        }
    }
}

// ---- The dialog's General section -----------------------------------------------------

struct RefreshChange {
    // Carries the arguments of setRefresh through the single pointer that PlatformUI_Call passes.
    BDialog* Dialog;
    int Milliseconds;
};

void setRefresh(void* argument) {
    auto* change = (RefreshChange*)argument;
    BDialog_SetRefresh(change->Dialog, change->Milliseconds);
}

// Image and Title return before the dialog's lock is taken; Refresh also runs without it; Focus,
// Disabled and Style are applied under it.
void applyGeneralElement(Skin* skin, SkinDialog* dialog, PlatformWindow* window, const Element& e) {
    BDialog* d = dialog->Window;
    char text[SKIN_TEXT_SIZE];
    if (e.is("Image")) {
        int mode = modeOf(e, DialogModes, (int)(sizeof DialogModes / sizeof DialogModes[0])), alpha;
        if (Bitmap* bitmap = loadModeImage(skin, dialog, e, mode, &alpha)) {
            BDialog_SetImage(d, mode, alpha, bitmap); // takes the dialog's lock
            Bitmap_Destroy(&bitmap);
        }
        return;
    }
    if (e.is("Title")) {
        e.text(text, sizeof text);
        // A dialog with no platform window keeps no title.
        if (window) PlatformWindow_SetTitle(window, text);
        return;
    }
    // The Style word bits are worked out before the lock; styles stays 0 for every other element.
    int styles = 0;
    if (e.is("Style")) {
        e.text(text, sizeof text);
        styles = wordBits(DialogStyles, text);
        if (styles & 2) Debug_Print("Always-on-top is not kept by this platform's windows\n");
    }
    if (e.is("Refresh")) {
        e.text(text, sizeof text);
        // Empty text restores BDIALOG_REFRESH_MS; otherwise the text is read as milliseconds, e.g.
        // "50" gives 50.
        RefreshChange change{d, text[0] ? (int)String_ToInt(text) : BDIALOG_REFRESH_MS};
        // The period restarts the window's timer: that is the window thread's
        // work, done there without the dialog's lock.
        if (window)
            PlatformUI_Call(setRefresh, &change);
        else
            setRefresh(&change);
        return;
    }
    // Elements not named below still take and release the lock without changing anything.
    MUTEX_LOCK(d->Lock);
    if (e.is("Focus")) {
        double value;
        if (e.attributeReal("Rate", &value)) BDialog_SetFocusRate(d, value);
        if (e.attributeReal("Percent", &value)) BDialog_SetFocusPercent(d, value);
    } else if (e.is("Disabled")) {
        int disabled = e.boolean(1);
        Debug_Print("Disable [%d]\n", disabled);
        BDialog_SetDisabled(d, disabled);
    } else if (e.is("Style")) {
        // Only bit 1 of Style reaches the dialog; a Style without MoveAll clears it.
        BDialog_SetMoveAll(d, styles & 1);
    }
    MUTEX_UNLOCK(d->Lock);
}

} // namespace

// type is preset to 0 because lookup leaves it untouched on a miss.
int SkinBuild_ControlType(const char* elementName) {
    int type = 0;
    lookup(ControlTypes, elementName, &type);
    return type;
}

int SkinBuild_AlignBits(const char* words) {
    return wordBits(AlignWords, words);
}

int SkinBuild_StyleBits(const char* words) {
    return wordBits(StyleWords, words);
}

// The caller holds no lock, since applyGeneralElement locks per element as needed; a null first
// visits nothing.
int SkinBuild_ApplyGeneral(Skin* skin, SkinDialog* dialog, PlatformWindow* window, XMLNode* first) {
    CHECK_POINTER(skin);
    CHECK_POINTER(dialog);
    forEachChild(skin->Document, first,
                 [&](const Element& e) { applyGeneralElement(skin, dialog, window, e); });
    return 1;
}

int SkinBuild_ApplyControl(Skin* skin, SkinDialog* dialog, SkinControl* control, XMLNode* element) {
    CHECK_POINTER(skin);
    CHECK_POINTER(control);
    // A control whose object was never built is refused with 0, while an element with no children
    // succeeds with 1.
    if (!control->Object) return 0;
    XMLNode* first = nullptr;
    if (!XML_FirstChild(skin->Document, element, &first)) return 1;
    forEachChild(skin->Document, first, [&](const Element& e) {
        // Common properties win: an element named Name or Position is never passed to the type's
        // function.
        if (applyCommon(skin, control, e)) return;
        switch (control->Type) {
        case BCONTROL_STATIC:
            applyStatic((BStatic*)control->Object, e);
            break;
        case BCONTROL_BUTTON:
            applyButton(skin, dialog, (BButton*)control->Object, e);
            break;
        case BCONTROL_PROGRESS:
            applyProgress(skin, dialog, (BProgress*)control->Object, e);
            break;
        case BCONTROL_ANIM:
            applyAnim(skin, dialog, (BAnim*)control->Object, e);
            break;
        }
    });
    return 1;
}
