// The FreeType font engine: fontconfig resolves the face name (with weight
// and slant) to a file, FreeType scales it to the requested cell and renders
// antialiased coverage that is blended into the picture. Each open font has
// its own FreeType library, so fonts on different threads never share one.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H

#include "platform/font_engine.h"

// fontconfig's configuration parser loses a few blocks while it reads the
// system's font configuration, once per process; the leak checker of a
// sanitizer build leaves that library's allocations out (of every program
// that draws text, the tests and drover alike).
extern "C" const char* __lsan_default_suppressions() {
    // Renders text with FreeType for the platform font layer. fontconfig picks a face file for the
    // requested family, weight and slant, and FreeType sizes it so that ascent plus descent fill
    // the requested cell. Glyphs for 8-bit codes are rendered and blended into the caller's
    // surface. Open builds a FreeTypeFont that owns its own library and face, metrics fills a
    // 256-entry advance table, and draw moves the pen by the widths table it is given. Bold and
    // italic that the matched face lacks are synthesised from the outlines. Every fontconfig call
    // holds one mutex.
    return "leak:libfontconfig.so\n";
}

namespace {

// fontconfig's configuration is process-wide; its calls are kept one at a time.
std::mutex FontconfigLock;

// Cell height used when the request gives zero.
const int DefaultCellHeight = 16;

// One open font: its own FreeType library and face, the synthetic-style flags decided at open, and
// the pixel metrics computed by setSize.
struct FreeTypeFont {
    FT_Library library;
    FT_Face face;
    int embolden; // the face found is not bold enough: thicken the outlines
    int slant;    // the face found is upright: slant the outlines
    int underline;
    // Pixels from the cell top to the baseline, and the cell height used to space lines.
    int ascent, lineHeight;
    int underlineOffset, underlineThickness; // rows below the baseline
    // Family name of the face fontconfig matched, which may differ from the one requested.
    char family[PLATFORM_FONT_MAX_FACE];
};

// Reports the engine usable when fontconfig initialises and lists at least one font file.
int freeTypeAvailable(void) {
    std::lock_guard<std::mutex> hold(FontconfigLock);
    if (!FcInit()) return 0;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, (char*)nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
    int count = fonts ? fonts->nfont : 0;
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return count > 0;
}

struct Match {
    // Path of the matched file, truncated by snprintf if it is longer than the buffer.
    char file[1024];
    // Face index within a collection file, or 0 when fontconfig gives none.
    int index;
    int weight, slant;
    char family[PLATFORM_FONT_MAX_FACE];
};

// Asks fontconfig for the best match to family, weight and slant. It copies the file, index,
// weight, slant and family out before destroying the match, because the returned strings belong to
// the match. Returns 0 when nothing matches or the match has no file.
int matchFace(const PlatformFontRequest* request, Match* match) {
    std::lock_guard<std::mutex> hold(FontconfigLock);
    if (!FcInit()) return 0;
    FcPattern* pattern = FcPatternCreate();
    char face[PLATFORM_FONT_MAX_FACE];
    snprintf(face, sizeof face, "%s", request->face ? request->face : "");
    // An empty name adds no family, leaving the choice to fontconfig's defaults.
    if (face[0]) FcPatternAddString(pattern, FC_FAMILY, (const FcChar8*)face);
    FcPatternAddInteger(pattern, FC_WEIGHT, request->bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, request->italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    // Configuration and default substitution run on the pattern before matching, as fontconfig's
    // matching expects.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* found = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!found) return 0;
    FcChar8* file = nullptr;
    FcChar8* family = nullptr;
    int ok = FcPatternGetString(found, FC_FILE, 0, &file) == FcResultMatch;
    if (ok) {
        snprintf(match->file, sizeof match->file, "%s", (const char*)file);
        if (FcPatternGetInteger(found, FC_INDEX, 0, &match->index) != FcResultMatch)
            match->index = 0;
        if (FcPatternGetInteger(found, FC_WEIGHT, 0, &match->weight) != FcResultMatch)
            match->weight = FC_WEIGHT_REGULAR;
        if (FcPatternGetInteger(found, FC_SLANT, 0, &match->slant) != FcResultMatch)
            match->slant = FC_SLANT_ROMAN;
        if (FcPatternGetString(found, FC_FAMILY, 0, &family) != FcResultMatch) family = nullptr;
        snprintf(match->family, sizeof match->family, "%s", family ? (const char*)family : "");
    }
    FcPatternDestroy(found);
    return ok;
}

// The face's own line metrics in font units: the ascent and descent that
// bound every glyph, as the cell convention counts them.
void lineMetrics(FT_Face face, int* ascent, int* descent, int* averageWidth) {
    const TT_OS2* os2 = (const TT_OS2*)FT_Get_Sfnt_Table(face, FT_SFNT_OS2);
    // Uses the OS/2 table's Windows ascent and descent when the table is present, its version is
    // not 0xFFFF and the two add up to more than zero.
    if (os2 && os2->version != 0xFFFF && os2->usWinAscent + os2->usWinDescent > 0) {
        *ascent = os2->usWinAscent;
        *descent = os2->usWinDescent;
    } else {
        *ascent = face->ascender;
        *descent = -face->descender;
    }
    // Falls back to a full em above the baseline when neither source gives a usable height.
    if (*ascent + *descent <= 0) {
        *ascent = face->units_per_EM;
        *descent = 0;
    }
    *averageWidth = os2 && os2->version != 0xFFFF ? os2->xAvgCharWidth : 0;
}

// Chooses the em size. A positive height is a cell that ascent plus descent must fill, a negative
// height is the em size itself, and zero means the 16-pixel default cell. With 2048 units, ascent
// 1900, descent 500 and height 16, the em is 16 × 2048 / 2400 ≈ 13.65 pixels; the ascent rounds to
// 13 and the line height stays 16.
int setSize(FreeTypeFont* font, const PlatformFontRequest* request, int* error) {
    FT_Face face = font->face;
    if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0) {
        *error = PLATFORM_FONT_ERROR_NO_MATCH;
        return 0;
    }
    double units = face->units_per_EM;
    int ascent, descent, averageWidth;
    lineMetrics(face, &ascent, &descent, &averageWidth);
    int cell = request->height > 0 ? request->height : DefaultCellHeight;
    double emHeight = request->height < 0 ? -request->height : cell * units / (ascent + descent);
    // A positive width scales the average character width to that many pixels: width 8 against an
    // average of 1000 units at 2048 per em gives an em width of 16.4. Otherwise the glyphs keep
    // their natural proportions.
    double emWidth =
        request->width > 0 && averageWidth > 0 ? request->width * units / averageWidth : emHeight;
    // Only the width is clamped here, since freeTypeOpen already checked the height. Sizes go to
    // FreeType in 26.6 fixed point at 72 dpi, so one point equals one pixel.
    emWidth = std::clamp(emWidth, 1.0, (double)PLATFORM_FONT_MAX_SIZE);
    *error = FT_Set_Char_Size(face, (FT_F26Dot6)std::lround(emWidth * 64),
                              (FT_F26Dot6)std::lround(emHeight * 64), 72, 72);
    if (*error) return 0;
    double scale = emHeight / units;
    font->ascent = (int)std::lround(ascent * scale);
    // A cell request keeps its exact height; otherwise the height is the scaled ascent plus
    // descent.
    font->lineHeight =
        request->height > 0 ? request->height : font->ascent + (int)std::lround(descent * scale);
    // FreeType gives the underline position as negative below the baseline, so negating it gives
    // rows below. The offset and the thickness are both at least one pixel.
    font->underlineOffset = std::max((int)std::lround(-face->underline_position * scale), 1);
    font->underlineThickness = std::max((int)std::lround(face->underline_thickness * scale), 1);
    return 1;
}

// Frees a font whether or not it opened fully; a library or face left null by a failed open is
// skipped.
void freeTypeClose(void* engineFont) {
    FreeTypeFont* font = (FreeTypeFont*)engineFont;
    if (font->face) FT_Done_Face(font->face);
    if (font->library) FT_Done_FreeType(font->library);
    delete font;
}

int freeTypeOpen(const PlatformFontRequest* request, void** engineFont, int* error) {
    // Rejects heights beyond the maximum in either sign, and widths outside 0 to the maximum.
    if (request->height < -PLATFORM_FONT_MAX_SIZE || request->height > PLATFORM_FONT_MAX_SIZE ||
        request->width < 0 || request->width > PLATFORM_FONT_MAX_SIZE) {
        *error = PLATFORM_FONT_ERROR_BAD_SIZE;
        return 0;
    }
    Match match{};
    if (!matchFace(request, &match)) {
        *error = PLATFORM_FONT_ERROR_NO_MATCH;
        return 0;
    }
    // Value-initialised, so library and face start out null for freeTypeClose on a failed path.
    FreeTypeFont* font = new (std::nothrow) FreeTypeFont{};
    if (!font) return 0;
    *error = FT_Init_FreeType(&font->library);
    if (!*error) *error = FT_New_Face(font->library, match.file, match.index, &font->face);
    if (*error || !setSize(font, request, error)) {
        freeTypeClose(font);
        return 0;
    }
    // Selects the Unicode map so that the code-to-Unicode translation in loadGlyph finds the right
    // glyphs.
    FT_Select_Charmap(font->face, FT_ENCODING_UNICODE);
    // Styles are synthesised only when the match lacks them: bold when its weight is below
    // demibold, and italic when it is roman. An oblique match is not slanted again.
    font->embolden = request->bold && match.weight < FC_WEIGHT_DEMIBOLD;
    font->slant = request->italic && match.slant == FC_SLANT_ROMAN;
    font->underline = request->underline ? 1 : 0;
    snprintf(font->family, sizeof font->family, "%s", match.family);
    *engineFont = font;
    return 1;
}

// Loads the glyph of an 8-bit code with the synthetic styles applied.
FT_Error loadGlyph(FreeTypeFont* font, unsigned char code) {
    // Maps the 8-bit code to Unicode first; a character missing from the face gets glyph 0.
    FT_UInt index = FT_Get_Char_Index(font->face, PlatformFont_Unicode(code));
    FT_Error error = FT_Load_Glyph(font->face, index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_LIGHT);
    if (error) return error;
    // Both transforms change the outline in the face's glyph slot, which the next load replaces.
    if (font->slant) FT_GlyphSlot_Oblique(font->face->glyph);
    if (font->embolden) FT_GlyphSlot_Embolden(font->face->glyph);
    return 0;
}

// Codes without a visible character: controls, and those Windows-1252 leaves
// undefined (their Latin-1 values are controls too).
bool isControl(unsigned char code) {
    uint32_t unicode = PlatformFont_Unicode(code);
    // Unicode below 0x20, and 0x7F to 0x9F, count as invisible.
    return unicode < 0x20 || (unicode >= 0x7F && unicode < 0xA0);
}

int freeTypeMetrics(void* engineFont, int widths[256], int* lineHeight, int* ascent, int* error) {
    FreeTypeFont* font = (FreeTypeFont*)engineFont;
    for (int code = 0; code < 256; code++) {
        // Controls get no width, except tab, which takes the width of a space.
        if (isControl((unsigned char)code) && code != '\t') {
            widths[code] = 0;
            continue;
        }
        *error = loadGlyph(font, (unsigned char)(code == '\t' ? ' ' : code));
        // One glyph that fails to load fails the whole table.
        if (*error) return 0;
        // Rounds the 26.6 advance to whole pixels: 600 sixty-fourths (9.375) becomes 632 >> 6 = 9.
        widths[code] = (int)((font->face->glyph->advance.x + 32) >> 6);
    }
    *lineHeight = font->lineHeight;
    *ascent = font->ascent;
    return 1;
}

int freeTypeFamily(void* engineFont, char* buffer, int size) {
    snprintf(buffer, (size_t)size, "%s", ((const FreeTypeFont*)engineFont)->family);
    return 1;
}

// Blends a rendered bitmap placed at left, top, limited to the visible rectangle by working out
// the first and last glyph rows and columns inside it. Coverage runs from 0 to 255; one-bit
// bitmaps are unpacked most significant bit first into full or zero coverage.
void blendGlyph(const FT_Bitmap& glyph, int left, int top, const PlatformSurface* surface,
                const PlatformRect& visible, uint32_t colour) {
    int firstRow = std::max(0, visible.top - top);
    int lastRow = std::min((int)glyph.rows, visible.bottom - top);
    int firstColumn = std::max(0, visible.left - left);
    int lastColumn = std::min((int)glyph.width, visible.right - left);
    for (int row = firstRow; row < lastRow; row++) {
        const unsigned char* line = glyph.buffer + (ptrdiff_t)row * glyph.pitch;
        for (int column = firstColumn; column < lastColumn; column++) {
            int coverage = glyph.pixel_mode == FT_PIXEL_MODE_MONO
                               ? ((line[column / 8] >> (7 - column % 8)) & 1) * 255
                               : line[column];
            if (coverage) PlatformFont_Blend(surface, left + column, top + row, colour, coverage);
        }
    }
}

void drawUnderline(const FreeTypeFont* font, const PlatformSurface* surface, int from, int to,
                   int baseline, const PlatformRect& visible, uint32_t colour) {
    // Centres the underline's thickness on its offset below the baseline, clipped to the visible
    // rows.
    int top =
        std::max(baseline + font->underlineOffset - font->underlineThickness / 2, visible.top);
    int bottom = std::min(top + font->underlineThickness, visible.bottom);
    for (int y = top; y < bottom; y++)
        for (int x = std::max(from, visible.left); x < std::min(to, visible.right); x++)
            PlatformFont_Blend(surface, x, y, colour, 255);
}

// Draws one line left to right from x, with its cell top at y. The pen moves by the caller's
// widths table for every byte, including spaces, controls and glyphs that fail, so drawn positions
// follow the table exactly.
int freeTypeDraw(void* engineFont, const int widths[256], const PlatformSurface* surface, int x,
                 int y, const unsigned char* text, int length, uint32_t colour,
                 const PlatformRect* clip) {
    FreeTypeFont* font = (FreeTypeFont*)engineFont;
    PlatformRect visible;
    // Nothing visible is not an error, so 1 is returned.
    if (!PlatformFont_ClipToSurface(surface, clip, &visible)) return 1;
    int baseline = y + font->ascent;
    int pen = x;
    for (int i = 0; i < length; pen += widths[text[i]], i++) {
        // Spaces and invisible codes only advance the pen.
        if (text[i] <= ' ' || isControl(text[i])) continue;
        if (loadGlyph(font, text[i])) continue; // a glyph that will not load stays blank
        FT_GlyphSlot slot = font->face->glyph;
        if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL)) continue;
        // bitmap_top counts upward from the baseline, so it is subtracted to find the top row.
        blendGlyph(slot->bitmap, pen + slot->bitmap_left, baseline - slot->bitmap_top, surface,
                   visible, colour);
    }
    // The underline runs from the start to the final pen position, under spaces as well.
    if (font->underline) drawUnderline(font, surface, x, pen, baseline, visible, colour);
    return 1;
}

} // namespace

// Operations table that the font layer calls through, listing this engine's entry points in the
// order the ops struct declares them.
const PlatformFontEngineOps FreeTypeFontEngine = {
    "FreeType",      freeTypeAvailable, freeTypeOpen, freeTypeClose,
    freeTypeMetrics, freeTypeFamily,    freeTypeDraw,
};
