// The box font engine: exact, documented metrics and shapes (see
// platform/font.h), so that everything built on fonts can be tested to the
// pixel on any machine.
#include <algorithm>
#include <cstdio>
#include <new>

#include "platform/font_engine.h"

// Windows-1252 codes 0x80-0x9F; the five codes it leaves undefined keep their
// Latin-1 control value.
static const uint16_t Cp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Only the bytes 0x80 to 0x9F are looked up in the table, at index code - 0x80; every other byte
// is returned as its own code point, so 0x41 gives 0x41 and 0xE9 gives 0xE9.
uint32_t PlatformFont_Unicode(uint8_t code) {
    if (code >= 0x80 && code <= 0x9F) return Cp1252High[code - 0x80];
    return code;
}

namespace {

// Metrics in pixels: cell is the line height, ascent is the height of each character box, advance
// is the pen step per character, and underline is 0 or 1.
struct BoxFont {
    int cell, ascent, advance, underline;
    char family[PLATFORM_FONT_MAX_FACE];
};

int boxAvailable(void) {
    return 1;
}

// A positive height is the cell itself. A negative height is scaled by 5/4, so -12 gives 15. Zero
// gives 16. The negation is done in 64 bits, so the most negative int does not overflow.
int cellHeightOf(int height) {
    if (height > 0) return height;
    if (height < 0) return (int)(5 * -(int64_t)height / 4);
    return 16;
}

int boxOpen(const PlatformFontRequest* request, void** engineFont, int* error) {
    if (request->height < -PLATFORM_FONT_MAX_SIZE || request->height > PLATFORM_FONT_MAX_SIZE ||
        request->width < 0 || request->width > PLATFORM_FONT_MAX_SIZE) {
        if (error) *error = PLATFORM_FONT_ERROR_BAD_SIZE;
        return 0;
    }
    BoxFont* font = new (std::nothrow) BoxFont{};
    if (!font) return 0;
    // The cell is at least 1. For height -12, the cell is 15, the ascent is 4 * 15 / 5 = 12 and
    // the advance is 15 / 2 = 7, or 8 when bold.
    font->cell = std::max(cellHeightOf(request->height), 1);
    font->ascent = 4 * font->cell / 5;
    font->advance = request->width > 0 ? request->width : std::max(font->cell / 2, 1);
    if (request->bold) font->advance++;
    font->underline = request->underline ? 1 : 0;
    // A null face becomes an empty family, and a longer face is cut to fit with its terminator.
    snprintf(font->family, sizeof font->family, "%s", request->face ? request->face : "");
    *engineFont = font;
    return 1;
}

void boxClose(void* engineFont) {
    delete (BoxFont*)engineFont;
}

// Tab and every byte from the space up get the advance; other control bytes get width 0. The last
// output is left untouched.
int boxMetrics(void* engineFont, int widths[256], int* lineHeight, int* ascent, int*) {
    const BoxFont* font = (const BoxFont*)engineFont;
    for (int code = 0; code < 256; code++)
        widths[code] = code == '\t' || code >= ' ' ? font->advance : 0;
    *lineHeight = font->cell;
    *ascent = font->ascent;
    return 1;
}

int boxFamily(void* engineFont, char* buffer, int size) {
    snprintf(buffer, (size_t)size, "%s", ((const BoxFont*)engineFont)->family);
    return 1;
}

// The box is cut to the clip first, so an empty intersection draws nothing.
void fillRect(const PlatformSurface* surface, const PlatformRect& box, const PlatformRect& clip,
              uint32_t colour) {
    int left = std::max(box.left, clip.left), right = std::min(box.right, clip.right);
    int top = std::max(box.top, clip.top), bottom = std::min(box.bottom, clip.bottom);
    for (int y = top; y < bottom; y++)
        for (int x = left; x < right; x++)
            PlatformFont_Blend(surface, x, y, colour, 255);
}

int boxDraw(void* engineFont, const int widths[256], const PlatformSurface* surface, int x, int y,
            const unsigned char* text, int length, uint32_t colour, const PlatformRect* clip) {
    const BoxFont* font = (const BoxFont*)engineFont;
    PlatformRect visible;
    // A clip that leaves nothing visible still counts as a successful draw.
    if (!PlatformFont_ClipToSurface(surface, clip, &visible)) return 1;
    int pen = x;
    for (int i = 0; i < length; i++) {
        int advance = widths[text[i]];
        // Space and tab only move the pen. Other characters are solid boxes one pixel narrower
        // than the advance, from y + 1 to y + ascent: pen 10 with advance 7 fills columns 10 to
        // 15.
        if (text[i] > ' ')
            fillRect(surface, {pen, y + 1, pen + advance - 1, y + font->ascent}, visible, colour);
        pen += advance;
    }
    if (font->underline) {
        // The underline sits one row below the boxes but stays inside the cell: cell 15 and ascent
        // 12 give row y + 13. It spans from x to the final pen.
        int row = y + std::min(font->ascent + 1, font->cell - 1);
        fillRect(surface, {x, row, pen, row + 1}, visible, colour);
    }
    return 1;
}

} // namespace

const PlatformFontEngineOps BoxFontEngine = {
    "boxes", boxAvailable, boxOpen, boxClose, boxMetrics, boxFamily, boxDraw,
};
