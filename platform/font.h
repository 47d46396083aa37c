// Fonts: open a face by name and size, measure 8-bit text and draw it into a
// 24-bit picture.
//
// Texts are 8-bit Windows-1252: codes 0x80-0x9F map through that code page to
// Unicode, every other code is taken as Latin-1. A line is drawn with its top
// at y (the baseline lies `ascent` rows below); glyph coverage is blended
// into the picture's pixels, so text sits over whatever is there.
//
// Two engines, chosen at run time for the whole process:
//
// - FreeType with fontconfig: fontconfig matches the face name with weight
//   and slant (metric aliases included, so a well-known face name resolves
//   to a face of the same metrics); FreeType renders antialiased coverage.
//   Sizes follow the request's cell convention: a positive height is the
//   cell (ascent + descent of the face's own line metrics), a negative one
//   the em height; a positive width stretches the face so that its average
//   character width is that many pixels. Characters advance by their hinted
//   advance, rounded, with no kerning, so a line measures as the sum of its
//   characters' widths. Every quality renders greyscale coverage: colour
//   fringes would not survive the alpha masks that controls make from the
//   same text. Needs no display.
//
// - Boxes: a fixed metric for tests and machines without fonts. With C the
//   cell height (the request's height when positive, 5 * -height / 4 when
//   negative, 16 when 0):
//     ascent A = 4 * C / 5, descent = C - A;
//     advance W of codes 9 (tab) and 32-255 = the request's width when
//       positive, else max(C / 2, 1); one more when bold; codes 0-31 other
//       than tab advance 0;
//     a glyph of codes 33-255 fills columns x .. x + W - 2 and rows
//       y + 1 .. y + A - 1 (space and tab draw nothing);
//     the underline fills the row y + min(A + 1, C - 1) under the whole line.
//   Every pixel drawn takes the colour exactly (full coverage); italic and
//   quality change nothing.
//
// Colours are 0x00BBGGRR: red in the low byte.
//
// Failures return 0 and put an engine error code in *error (which may be
// null).
#pragma once
#include <cstdint>

enum PlatformFontEngine {
    PLATFORM_FONT_DEFAULT = 0, // FreeType when fontconfig finds fonts, else boxes
    PLATFORM_FONT_FREETYPE = 1,
    PLATFORM_FONT_BOXES = 2,
};

enum PlatformFontQuality {
    PLATFORM_FONT_QUALITY_DEFAULT = 0,
    PLATFORM_FONT_QUALITY_ANTIALIASED = 1,
    PLATFORM_FONT_QUALITY_CLEARTYPE = 2,
};

// Engine error codes beside those of FreeType (which are below 0x100).
enum {
    PLATFORM_FONT_ERROR_NO_MATCH = 0x1001,  // fontconfig found no file for the face
    PLATFORM_FONT_ERROR_BAD_SIZE = 0x1002,  // a size outside 1..PLATFORM_FONT_MAX_SIZE
    PLATFORM_FONT_ERROR_NO_ENGINE = 0x1003, // the engine asked for cannot run here
    PLATFORM_FONT_MAX_SIZE = 2048,          // pixels of height or width
    PLATFORM_FONT_MAX_FACE = 32,            // characters kept of a face name, with the end
};

struct PlatformFontRequest {
    const char* face;
    int width;  // average character width; 0 for the face's own proportions
    int height; // > 0 cell height, < 0 em height, 0 a default size
    int bold;
    int italic;
    int underline;
    PlatformFontQuality quality;
};

// A 24-bit picture: rows bottom-up, `stride` bytes apart, pixels blue, green, red.
struct PlatformSurface {
    uint8_t* bits;
    int width, height, stride;
};

// Right and bottom are exclusive; coordinates count from the top left.
struct PlatformRect {
    int left, top, right, bottom;
};

struct PlatformFont;

// ---- Engine ----

// Chooses the engine for fonts opened from now on; 0 (and no change) when
// that engine cannot run here. DEFAULT picks as described above.
int PlatformFont_UseEngine(PlatformFontEngine engine);
// The engine in use (the default choice is made on the first call).
PlatformFontEngine PlatformFont_CurrentEngine(void);
// Whether the default choice fell back to boxes because no font was found.
int PlatformFont_FellBack(void);

// ---- Create and delete ----

int PlatformFont_Open(const PlatformFontRequest* request, PlatformFont** font, int* error);
void PlatformFont_Close(PlatformFont** font);

// ---- Query ----

// Advance widths in pixels of the 256 character codes.
int PlatformFont_GetWidths(PlatformFont* font, int widths[256], int* error);
// The width of a line of `length` characters and the font's line height.
int PlatformFont_Measure(PlatformFont* font, const char* text, int length, int* width, int* height);
// Rows from the top of a line to the baseline.
int PlatformFont_GetAscent(PlatformFont* font);
// The family name of the face the engine actually uses.
int PlatformFont_GetFamily(PlatformFont* font, char* buffer, int size);

// ---- Operate ----

// Draws `length` characters with the line's top left at (x, y), only inside
// `clip` and the surface.
int PlatformFont_Draw(PlatformFont* font, const PlatformSurface* surface, int x, int y,
                      const char* text, int length, uint32_t colour, const PlatformRect* clip);

// The Unicode character of an 8-bit Windows-1252 code.
uint32_t PlatformFont_Unicode(uint8_t code);
