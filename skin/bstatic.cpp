/*
 * Keeps a static text's settings and, on each Draw, redraws its box from scratch. The box's
 * background comes from the target. The text is drawn onto it in the chosen colour and drawn again
 * in white onto a black mask of the same size. The mask is then greyed so each pixel holds one
 * opacity, and the picture is drawn back through it. Setters touch the control only when something
 * drawn changes. SetFont clears FontScale so that openFont opens the font again at the next Draw.
 */
#include "skin/bstatic.h"

#include <cstring>

#include "skin/font.h"

static const char BStaticTag[] = "bstatic.cpp";
CLASS_HANDLE_FIRST(BStatic);

// Masking with this keeps the three colour bytes and drops the top byte: 0xFF0000FF is stored as
// 0x000000FF.
static const uint32_t White = 0x00FFFFFF;

// Text stays null until BStatic_SetText succeeds, and Draw skips the control until then.
int BStatic_Create(BStatic** text) {
    CHECK_POINTER(text);
    BStatic* created = MEMORY_NEW(BStatic);
    created->ClassHandle = BStaticTag;
    BControl_Init(&created->Control);
    Font_Create(&created->TextFont);
    String_Copy(created->Face, "Arial", sizeof(created->Face));
    created->FontWidth = 6;
    created->FontHeight = 14;
    BObject_Create(&created->Picture);
    *text = created;
    return 1;
}

void BStatic_Delete(BStatic** text) {
    CHECK_POINTER(text);
    CHECK_HANDLE(*text, BStaticTag);
    BStatic* doomed = *text;
    // The buffer is freed with the capacity it was allocated with, not the text length.
    if (doomed->Text) MEMORY_FREE(doomed->Text, doomed->TextCapacity);
    Font_Destroy(&doomed->TextFont);
    BObject_Delete(&doomed->Picture);
    *text = (BStatic*)MEMORY_FREE(doomed, sizeof(BStatic));
}

// ---- Configure -----------------------------------------------------------------

int BStatic_SetName(BStatic* text, const char* name) {
    CHECK_HANDLE(text, BStaticTag);
    BControl_SetName(&text->Control, name);
    return 1;
}

int BStatic_SetDialog(BStatic* text, BDialog* dialog) {
    CHECK_HANDLE(text, BStaticTag);
    text->Control.Dialog = dialog;
    return 1;
}

int BStatic_SetNumber(BStatic* text, int number) {
    CHECK_HANDLE(text, BStaticTag);
    text->Control.Number = number;
    return 1;
}

// A move always touches, even when the place is unchanged.
int BStatic_SetPosition(BStatic* text, int x, int y) {
    CHECK_HANDLE(text, BStaticTag);
    text->Control.X = x;
    text->Control.Y = y;
    BControl_Touch(&text->Control);
    return 1;
}

int BStatic_SetVisible(BStatic* text, int visible) {
    CHECK_HANDLE(text, BStaticTag);
    if (text->Control.Visible != (visible ? 1 : 0)) BControl_Touch(&text->Control);
    text->Control.Visible = visible ? 1 : 0;
    return 1;
}

int BStatic_SetDisabled(BStatic* text, int disabled) {
    CHECK_HANDLE(text, BStaticTag);
    if (text->Control.Disabled != (disabled ? 1 : 0)) BControl_Touch(&text->Control);
    text->Control.Disabled = disabled ? 1 : 0;
    return 1;
}

int BStatic_SetText(BStatic* text, const char* value) {
    CHECK_HANDLE(text, BStaticTag);
    CHECK_POINTER(value);
    // Counting stops after BSTATIC_MAX_TEXT + 1 bytes, which is enough to tell that a text is too
    // long without scanning all of it.
    int length = (int)strnlen(value, BSTATIC_MAX_TEXT + 1);
    if (length > BSTATIC_MAX_TEXT) {
        Debug_Print("Text too long for static [%s]\n", text->Control.Name);
        return 0;
    }
    if (length + 1 > text->TextCapacity) {
        // Room to spare, so a counter that gains a digit does not reallocate.
        int capacity = length + 10;
        char* grown = (char*)MEMORY_ALLOC(capacity);
        if (text->Text) MEMORY_FREE(text->Text, text->TextCapacity);
        text->Text = grown;
        text->TextCapacity = capacity;
    }
    // The skin sets texts on every paint; only a new one asks for a compose.
    if (!text->Text || strcmp(text->Text, value) != 0) BControl_Touch(&text->Control);
    // The terminator is copied as well, so the stored text is always terminated.
    memcpy(text->Text, value, (size_t)length + 1);
    return 1;
}

int BStatic_SetColour(BStatic* text, uint32_t colour) {
    CHECK_HANDLE(text, BStaticTag);
    // Colours that differ only in the top byte count as equal here.
    if (text->Colour != (colour & White)) BControl_Touch(&text->Control);
    text->Colour = colour & White;
    return 1;
}

// Always touches, because any of face, size or style may change the glyphs.
int BStatic_SetFont(BStatic* text, const char* face, int width, int height, int style) {
    CHECK_HANDLE(text, BStaticTag);
    CHECK_POINTER(face);
    String_Copy(text->Face, face, sizeof(text->Face));
    text->FontWidth = width;
    text->FontHeight = height;
    text->FontStyle = style;
    text->FontScale = 0; // open again at the next paint
    text->FontRefused = 0;
    BControl_Touch(&text->Control);
    return 1;
}

int BStatic_SetAlign(BStatic* text, int align) {
    CHECK_HANDLE(text, BStaticTag);
    if (text->Align != align) BControl_Touch(&text->Control);
    text->Align = align;
    return 1;
}

int BStatic_SetSize(BStatic* text, int width, int height) {
    CHECK_HANDLE(text, BStaticTag);
    // A zero side is accepted and makes Draw skip the control.
    if (width < 0 || height < 0 || width > BITMAP_MAX_SIDE || height > BITMAP_MAX_SIDE) {
        Debug_Print("Size refused (%d x %d) for static [%s]\n", width, height, text->Control.Name);
        return 0;
    }
    text->BoxWidth = width;
    text->BoxHeight = height;
    BControl_Touch(&text->Control);
    return 1;
}

// ---- Drawing -------------------------------------------------------------------

static void fill(Bitmap* picture, uint8_t value) {
    // The whole bits buffer is set, padding included, so no byte is left from an earlier paint.
    memset(picture->Bits, value, (size_t)picture->BitsSize);
}

// Opens the font at the dialog's scale when its values or the scale changed;
// values the platform refused are not tried again on every paint.
static int openFont(BStatic* text, int scale) {
    // Font_Set is only called when the scale changes. A refused font therefore stays refused until
    // SetFont or a new scale, and at scale 2 a 6 x 14 font is asked for as 12 x 28.
    if (text->FontScale != scale) {
        text->FontScale = scale;
        text->FontRefused = !Font_Set(text->TextFont, text->Face, text->FontWidth * scale,
                                      text->FontHeight * scale, text->FontStyle);
    }
    return !text->FontRefused;
}

// The text anchored in the box by the alignment bits.
static int drawText(BStatic* text, Bitmap* surface, uint32_t colour) {
    int x = 0, y = 0;
    // Picture and mask go through the same anchor and size, so the glyphs in the mask line up with
    // the coloured ones.
    Font_Anchor(text->TextFont, &x, &y, surface->Width, surface->Height, text->Align);
    return Font_DrawText(text->TextFont, surface, x, y, surface->Width, surface->Height, text->Text,
                         colour, text->Align);
}

int BStatic_Draw(BStatic* text, Bitmap* target) {
    CHECK_HANDLE(text, BStaticTag);
    CHECK_POINTER(target);
    const BControl* control = &text->Control;
    // With no text or an empty box, nothing is drawn and success is still returned.
    if (BControl_IsHidden(control) || !text->Text || text->BoxWidth == 0 || text->BoxHeight == 0)
        return 1;
    int scale = BControl_Scale(control);
    int x = BControl_WindowX(control), y = BControl_WindowY(control);
    // Example: a 100 x 20 box at scale 2 becomes 200 x 40 pixels for both the picture and the
    // mask.
    int width = text->BoxWidth * scale, height = text->BoxHeight * scale;
    // A refused font fails the draw before any bitmap is touched.
    if (!openFont(text, scale)) return 0;
    Bitmap* picture = text->Picture->Image;
    Bitmap* mask = text->Picture->Mask;
    if (!Bitmap_Resize(picture, width, height) || !Bitmap_Resize(mask, width, height)) return 0;
    // The picture starts black and then receives the box's background from the target, before the
    // text is drawn over it.
    fill(picture, 0);
    Bitmap_Draw(target, picture, x, y, width, height, 0, 0, width, height);
    // The mask starts black, fully transparent, so only pixels that the white text reaches become
    // opaque.
    fill(mask, 0);
    if (!drawText(text, picture, text->Colour) || !drawText(text, mask, White)) return 0;
    // Soft glyph edges may be tinted; the mask wants one opacity a pixel.
    BObject_SetMask(text->Picture, mask, 1);
    return BObject_Draw(text->Picture, target, x, y);
}

// The input is ignored after the pointer checks.
int BStatic_Input(BStatic* text, const BInput* input) {
    CHECK_HANDLE(text, BStaticTag);
    CHECK_POINTER(input);
    return 1;
}

// ---- Query ---------------------------------------------------------------------

int BStatic_GetPosition(const BStatic* text, int* x, int* y) {
    CHECK_HANDLE(text, BStaticTag);
    if (x) *x = text->Control.X;
    if (y) *y = text->Control.Y;
    return 1;
}

int BStatic_GetFont(const BStatic* text, char* face, int faceSize, int* width, int* height,
                    int* style) {
    CHECK_HANDLE(text, BStaticTag);
    // The face is copied within faceSize, terminator included.
    if (face) String_Copy(face, text->Face, faceSize);
    if (width) *width = text->FontWidth;
    if (height) *height = text->FontHeight;
    if (style) *style = text->FontStyle;
    return 1;
}

int BStatic_GetSize(const BStatic* text, int* width, int* height) {
    CHECK_HANDLE(text, BStaticTag);
    if (width) *width = text->BoxWidth;
    if (height) *height = text->BoxHeight;
    return 1;
}
