/*
 * Keeps one platform font per Font and draws 8-bit text with it into a bitmap's pixels. Font_Set
 * builds a request from the style flags, replaces the platform font and clears the cached widths.
 * measureWidths reads the 256 advance widths on first need, and fitLine checks a line against
 * them. Font_DrawText anchors the measured text and builds a clip box clamped to ±2^28. It then
 * either draws the string in one call or hands it to drawLines, which cuts it into fitted lines
 * and steps down until the box or the picture runs out.
 */
#include "skin/font.h"

#include <algorithm>
#include <atomic>
#include <string>

static const char FontTag[] = "font.cpp";
CLASS_HANDLE_FIRST(Font);

// Far enough out that no picture reaches it, near enough that sums stay in range.
static const int64_t CoordinateLimit = 1 << 28;

// Sums such as top plus boxHeight are 64-bit and can leave int range; clamping before the cast
// keeps every result between -2^28 and 2^28.
static int clampCoordinate(int64_t value) {
    return (int)std::clamp(value, -CoordinateLimit, CoordinateLimit);
}

int Font_Create(Font** font) {
    CHECK_POINTER(font);
    Font* created = MEMORY_NEW(Font);
    created->ClassHandle = FontTag;
    *font = created;
    return 1;
}

void Font_Destroy(Font** font) {
    CHECK_POINTER(font);
    CHECK_HANDLE(*font, FontTag);
    // The Font is the platform font's only owner, so it is closed before the Font's memory goes.
    PlatformFont_Close(&(*font)->Platform);
    MEMORY_FREE(*font, sizeof(Font));
    *font = nullptr;
}

// Said once per process: a machine without fonts still shows every text's
// place, as boxes.
static void reportFallback(void) {
    // exchange returns the previous value, so only the first caller that sees the fall-back
    // prints, even across threads.
    static std::atomic<int> reported{0};
    if (PlatformFont_FellBack() && !reported.exchange(1))
        Debug_Print("No fonts found, texts are drawn as boxes\n");
}

static PlatformFontRequest requestOf(const char* face, int width, int height, int style) {
    PlatformFontRequest request{};
    request.face = face;
    // With character height the platform gets the height negated and width 0, letting the face
    // choose its own width; otherwise both values pass as given.
    if (style & FONT_CHARACTER_HEIGHT) {
        request.height = -height;
        request.width = 0;
    } else {
        request.height = height;
        request.width = width;
    }
    request.bold = (style & FONT_BOLD) != 0;
    request.italic = (style & FONT_ITALIC) != 0;
    request.underline = (style & FONT_UNDERLINE) != 0;
    // ClearType is tested first, so it wins when both quality bits are set.
    request.quality = (style & FONT_CLEARTYPE)     ? PLATFORM_FONT_QUALITY_CLEARTYPE
                      : (style & FONT_ANTIALIASED) ? PLATFORM_FONT_QUALITY_ANTIALIASED
                                                   : PLATFORM_FONT_QUALITY_DEFAULT;
    return request;
}

int Font_Set(Font* font, const char* face, int width, int height, int style) {
    CHECK_HANDLE(font, FontTag);
    CHECK_POINTER(face);
    char wanted[FONT_FACE_SIZE];
    // The face is cut to FONT_FACE_SIZE - 1 characters before comparing, so a longer name whose
    // first 79 characters match the stored face keeps the open font.
    String_Copy(wanted, face, sizeof wanted);
    // The shortcut needs an open platform font, so a Font whose last open failed tries again even
    // with identical values.
    if (font->Platform && font->Width == width && font->Height == height && font->Style == style &&
        String_EqualNoCase(font->Face, wanted))
        return 1;
    reportFallback();
    // The widths belong to the old font; clearing the flag makes the next fit or draw read them
    // from the new one.
    font->WidthsKnown = 0;
    String_Copy(font->Face, wanted, sizeof font->Face);
    font->Width = width;
    font->Height = height;
    font->Style = style;
    // The platform keeps PLATFORM_FONT_MAX_FACE - 1 characters of the name.
    char platformFace[PLATFORM_FONT_MAX_FACE];
    String_Copy(platformFace, wanted, sizeof platformFace);
    PlatformFontRequest request = requestOf(platformFace, width, height, style);
    PlatformFont* opened = nullptr;
    int error = 0;
    int ok = PlatformFont_Open(&request, &opened, &error);
    // The old font is closed only after the new open has returned, and it is dropped whether that
    // open worked or not.
    PlatformFont_Close(&font->Platform);
    font->Platform = opened;
    if (!ok) {
        Debug_Print("Unable to create font [%s][%d/%.8X]\n", font->Face, error, error);
        return 0;
    }
    return 1;
}

int Font_Get(const Font* font, char* face, int faceSize, int* width, int* height, int* style) {
    CHECK_HANDLE(font, FontTag);
    if (face && faceSize > 0) String_Copy(face, font->Face, faceSize);
    if (width) *width = font->Width;
    if (height) *height = font->Height;
    if (style) *style = font->Style;
    return 1;
}

int Font_Anchor(const Font* font, int* x, int* y, int boxWidth, int boxHeight, int align) {
    CHECK_HANDLE(font, FontTag);
    CHECK_POINTER(x);
    CHECK_POINTER(y);
    *x = 0;
    *y = 0;
    // Later bits override earlier ones: with RIGHT and CENTERX in a box 100 wide, x ends at 50,
    // not 100.
    if (align & FONT_ALIGN_RIGHT) *x = boxWidth;
    if (align & FONT_ALIGN_UP) *y = boxHeight;
    if (align & FONT_ALIGN_CENTERX) *x = boxWidth / 2;
    if (align & FONT_ALIGN_CENTERY) *y = boxHeight / 2;
    return 1;
}

static int measureWidths(Font* font) {
    if (font->WidthsKnown) return 1;
    // Starts as no-engine so the log line carries a code when there is no platform font to ask.
    int error = PLATFORM_FONT_ERROR_NO_ENGINE;
    if (!font->Platform || !PlatformFont_GetWidths(font->Platform, font->Widths, &error)) {
        Debug_Print("Unable to get width for [%s][%d/%.8X]\n", font->Face, error, error);
        return 0;
    }
    font->WidthsKnown = 1;
    return 1;
}

static bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// How one line of `text` fits: its characters, and whether it ended because
// the next character had no room (rather than at a line feed or the end).
static int fitLine(const Font* font, int64_t available, const char* text, int reserveEllipsis,
                   int wordBreak) {
    // The width of three dots comes off the room first, so the line stops early enough for
    // drawLines to append the ellipsis.
    if (reserveEllipsis) available -= 3 * (int64_t)font->Widths[(unsigned char)'.'];
    int count = 0, lastBreak = -1;
    bool outOfRoom = false;
    for (const char* at = text; *at; at++) {
        // A width is charged before the line-feed test, so a line feed that does not fit ends the
        // line as out of room.
        available -= font->Widths[(unsigned char)*at];
        if (available < 0) {
            outOfRoom = true;
            break;
        }
        if (*at == '\n') break;
        // lastBreak is the count before the blank, so a cut line ends just before that blank.
        if (isBlank(*at)) lastBreak = count;
        count++;
    }
    // Example with every width 10 and room 35: "ab cd" charges a, b and the blank (room 5), then c
    // overflows. The count is 3, or 2 ("ab") with wordBreak. A word with no blank before it keeps
    // the characters that fit.
    if (wordBreak && lastBreak >= 0 && outOfRoom) count = lastBreak;
    return count;
}

int Font_FitLine(Font* font, Bitmap* target, int availableWidth, const char* text,
                 int reserveEllipsis, int wordBreak, int* count) {
    CHECK_HANDLE(font, FontTag);
    Bitmap_GetSize(target, nullptr, nullptr, nullptr); // checks the target
    CHECK_POINTER(text);
    CHECK_POINTER(count);
    *count = 0;
    if (!measureWidths(font)) return 0;
    *count = fitLine(font, availableWidth, text, reserveEllipsis, wordBreak);
    return 1;
}

static void drawLine(Font* font, const PlatformSurface& surface, int x, int y, const char* text,
                     int length, uint32_t colour, const PlatformRect& clip) {
    PlatformFont_Draw(font->Platform, &surface, x, y, text, length, colour, &clip);
}

// Line after line down the box; the line that has no room for another below
// it keeps room for "..." and shows it when text remains.
static void drawLines(Font* font, const PlatformSurface& surface, int x, int y, int boxWidth,
                      int64_t bottom, const char* text, uint32_t colour, const PlatformRect& clip,
                      int wordBreak, int lineHeight) {
    // A height setting of 0 asks for the default size; its lines step by the
    // platform's line height so that the loop always moves down.
    int step = font->Height > 0 ? font->Height : std::max(lineHeight, 1);
    int64_t lineY = y;
    std::string line;
    while (*text) {
        // Last means fewer than two height settings remain to the bottom. Example with height 16,
        // y 0, bottom 40: the line at 0 is not last (0 < 8), but the line at 16 is. It gets "..."
        // when any character, a line feed included, follows its count. lineY 32 then reaches 40 -
        // 16 and the loop stops.
        bool last = !(lineY < bottom - 2 * (int64_t)font->Height);
        int count = fitLine(font, boxWidth, text, last, wordBreak);
        line.assign(text, (size_t)count);
        if (last && text[count]) line += "...";
        drawLine(font, surface, x, clampCoordinate(lineY), line.data(), (int)line.size(), colour,
                 clip);
        lineY += step;
        // Lines below the picture would not show.
        if (lineY >= bottom - font->Height || lineY >= surface.height) break;
        text += count;
        // One line feed or blank at the break is dropped so the next line does not start with it.
        // When no character fits, text stays put and only lineY moves, until the bottom or the
        // picture's height ends the loop.
        if (*text == '\n' || isBlank(*text)) text++;
    }
}

int Font_DrawText(Font* font, Bitmap* target, int x, int y, int boxWidth, int boxHeight,
                  const char* text, uint32_t colour, int align) {
    CHECK_HANDLE(font, FontTag);
    CHECK_POINTER(text);
    // Widths are required here even for a single line, so a font whose widths cannot be read draws
    // nothing.
    if (!Bitmap_HasImage(target) || !font->Platform || !measureWidths(font)) return 0;
    int length = String_Length(text);
    int textWidth = 0, textHeight = 0;
    // The whole string is measured once. Its size moves the anchor, and for multiline text its
    // height is the step when the height setting is 0 or less.
    PlatformFont_Measure(font->Platform, text, length, &textWidth, &textHeight);
    int64_t left = x, top = y;
    if (align & FONT_ALIGN_RIGHT) left -= textWidth;
    if (align & FONT_ALIGN_UP) top -= textHeight;
    if (align & FONT_ALIGN_CENTERX) left -= textWidth / 2;
    if (align & FONT_ALIGN_CENTERY) top -= textHeight / 2;
    // The box starts at the anchored point; bottom stays 64-bit so drawLines can compare against
    // it without overflow.
    int64_t bottom = top + boxHeight;
    PlatformRect clip = {clampCoordinate(left), clampCoordinate(top),
                         clampCoordinate(left + boxWidth), clampCoordinate(bottom)};
    PlatformSurface surface = {target->Bits, target->Width, target->Height, target->Stride};
    // A single line is drawn whole, with no fitting or ellipsis; only the clip cuts it to the box.
    if (!(align & FONT_ALIGN_MULTILINE))
        drawLine(font, surface, clip.left, clip.top, text, length, colour, clip);
    else
        drawLines(font, surface, clip.left, clip.top, boxWidth, bottom, text, colour, clip,
                  align & FONT_ALIGN_WORDBREAK, textHeight);
    return 1;
}
