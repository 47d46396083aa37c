// A skin static text: a text drawn in a font and colour inside a W x H box of
// the dialog, over whatever the dialog painted there before it. Each paint
// takes the box's background from the back buffer, draws the text on it in
// its colour and, beside it, in white on black to make the mask, then lays
// the result back through that mask, so only the glyphs (and their soft
// edges) change the picture. The alignment bits anchor the text in the box
// (right, up, centred) and can break it into lines (Multiline, Wordbreak).
//
// The box and the font size are skin pixels; at scale 2 both double.
#pragma once
#include <cstdint>

#include "skin/bcontrol.h"
#include "skin/bdialog.h"

struct Font;

enum {
    BSTATIC_MAX_TEXT = 65536, // bytes of text a skin may show in one control
};

struct BStatic {
    const char* ClassHandle;
    BControl Control;
    char* Text; // null until a text is set
    int TextCapacity;
    uint32_t Colour; // 0x00BBGGRR
    Font* TextFont;
    char Face[BOBJECT_NAME_SIZE];
    int FontWidth, FontHeight, FontStyle; // skin pixels and FONT_* style bits
    int FontScale;                        // the scale the font was opened at; 0 to open
    int FontRefused;                      // the platform refused these values: draw nothing
    int Align;                            // FONT_ALIGN_* bits
    int BoxWidth, BoxHeight;              // skin pixels; 0 x 0 draws nothing
    BObject* Picture;                     // the box with its text, and the glyph mask
};

// Create and delete
// Black text in "Arial" 6 x 14, no style, no alignment, an empty box.
int BStatic_Create(BStatic** text);
void BStatic_Delete(BStatic** text);

// Configure
int BStatic_SetName(BStatic* text, const char* name);
int BStatic_SetDialog(BStatic* text, BDialog* dialog);
int BStatic_SetNumber(BStatic* text, int number);
int BStatic_SetPosition(BStatic* text, int x, int y);
int BStatic_SetVisible(BStatic* text, int visible);
int BStatic_SetDisabled(BStatic* text, int disabled);
// Longer than BSTATIC_MAX_TEXT: logged and refused.
int BStatic_SetText(BStatic* text, const char* value);
int BStatic_SetColour(BStatic* text, uint32_t colour);
int BStatic_SetFont(BStatic* text, const char* face, int width, int height, int style);
int BStatic_SetAlign(BStatic* text, int align);
int BStatic_SetSize(BStatic* text, int width, int height);

// Operate
// Draws the text into the target, which is also where its background comes from.
int BStatic_Draw(BStatic* text, Bitmap* target);
// Texts take no input.
int BStatic_Input(BStatic* text, const BInput* input);

// Query
int BStatic_GetPosition(const BStatic* text, int* x, int* y);
int BStatic_GetFont(const BStatic* text, char* face, int faceSize, int* width, int* height,
                    int* style);
int BStatic_GetSize(const BStatic* text, int* width, int* height);
