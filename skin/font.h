// Fonts of the skin: measure, fit and draw 8-bit text into a bitmap.
//
// A Font holds one platform font, opened by Font_Set from a face name, a size
// and style flags. The advance widths of the 256 character codes are read
// from the platform once per font (on the first fitting) and kept, so fitting
// a line never calls the platform per character.
//
// Drawing anchors the text in a box by the alignment bits, then draws it as
// one line or, with Multiline, line by line: each line takes as many
// characters as fit the box width (with Wordbreak, cut back to the last blank
// when a word would be split), lines step down by the font's height setting,
// and the last line that has room ends in "..." when text remains. Glyphs are
// blended over the bitmap's pixels and clipped to the box.
#pragma once
#include <cstdint>

#include "platform/font.h"
#include "skin/bitmap.h"

// Style flags
enum {
    FONT_ITALIC = 0x01,
    FONT_BOLD = 0x02, // weight 700, otherwise 400
    FONT_UNDERLINE = 0x04,
    FONT_THIN = 0x08,             // kept with the flags, no effect on the platform font
    FONT_CHARACTER_HEIGHT = 0x10, // the height is the em height and the width the face's own
    FONT_ANTIALIASED = 0x20,
    FONT_CLEARTYPE = 0x40, // wins over FONT_ANTIALIASED
};

// Alignment bits
enum {
    FONT_ALIGN_RIGHT = 0x01,
    FONT_ALIGN_UP = 0x02,
    FONT_ALIGN_CENTERX = 0x04,
    FONT_ALIGN_CENTERY = 0x08,
    FONT_ALIGN_MULTILINE = 0x10,
    FONT_ALIGN_WORDBREAK = 0x20,
};

enum { FONT_FACE_SIZE = 80 }; // up to 79 characters

struct Font {
    const char* ClassHandle;
    char Face[FONT_FACE_SIZE];
    PlatformFont* Platform; // owned; null until a Font_Set succeeds
    int Style;
    int Width, Height;
    int WidthsKnown;
    int Widths[256]; // pixels per character code, once WidthsKnown
};

// Create and delete
int Font_Create(Font** font);
void Font_Destroy(Font** font);

// Configure
// Opens the platform font for the face, size and style flags; with the same
// values as before (face compared without case) the open font is kept. 0,
// logged, when the platform refuses, and the font has no platform font then.
int Font_Set(Font* font, const char* face, int width, int height, int style);

// Query
int Font_Get(const Font* font, char* face, int faceSize, int* width, int* height, int* style);
// The point in a box that the alignment bits anchor text at.
int Font_Anchor(const Font* font, int* x, int* y, int boxWidth, int boxHeight, int align);
// How many characters of the line at `text` fit `availableWidth`: a line
// feed ends the line; with `reserveEllipsis` room for "..." is kept; with
// `wordBreak` a line that runs out of room ends before its last blank. 0 when
// the font has no widths.
int Font_FitLine(Font* font, Bitmap* target, int availableWidth, const char* text,
                 int reserveEllipsis, int wordBreak, int* count);

// Operate
// Draws the text in the colour (0x00BBGGRR) anchored at (x, y) by the
// alignment bits, inside a box of boxWidth x boxHeight from the anchored
// point. The text is only read.
int Font_DrawText(Font* font, Bitmap* target, int x, int y, int boxWidth, int boxHeight,
                  const char* text, uint32_t colour, int align);
