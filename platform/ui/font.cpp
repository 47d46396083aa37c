// The font family's switch between engines. The engine is chosen once for
// the process (or set by a test); each open font remembers the engine that
// opened it, with the advances and line metrics measured at opening, so a
// line measures without calling the engine.
#include <mutex>
#include <new>

#include "platform/font_engine.h"

// An open font holds the engine that opened it, its handle in that engine, and the per-byte
// advances and line metrics copied when it was opened.
struct PlatformFont {
    const PlatformFontEngineOps* engine;
    void* engineFont;
    int widths[256];
    int lineHeight, ascent;
};

namespace {

// Guards Engine and FellBack.
std::mutex EngineLock;
const PlatformFontEngineOps* Engine = nullptr;
// 1 when the default choice found FreeType unavailable and took the box engine; an explicit choice
// clears it.
int FellBack = 0;

// Any value other than FreeType maps to the box engine.
const PlatformFontEngineOps* engineOf(PlatformFontEngine engine) {
    return engine == PLATFORM_FONT_FREETYPE ? &FreeTypeFontEngine : &BoxFontEngine;
}

// The default engine is picked lazily under the lock, so after a reset to default, the next call
// probes FreeType again.
const PlatformFontEngineOps* currentEngine(void) {
    std::lock_guard<std::mutex> hold(EngineLock);
    if (!Engine) {
        FellBack = !FreeTypeFontEngine.available();
        Engine = FellBack ? &BoxFontEngine : &FreeTypeFontEngine;
    }
    return Engine;
}

} // namespace

int PlatformFont_UseEngine(PlatformFontEngine engine) {
    if (engine == PLATFORM_FONT_DEFAULT) {
        std::lock_guard<std::mutex> hold(EngineLock);
        Engine = nullptr;
    } else {
        const PlatformFontEngineOps* wanted = engineOf(engine);
        // Availability is checked before the lock is taken, so an unavailable engine leaves the
        // current choice as it was.
        if (!wanted->available()) return 0;
        std::lock_guard<std::mutex> hold(EngineLock);
        Engine = wanted;
        FellBack = 0;
    }
    // Settles the choice now so that FellBack is current, and for the default this probes
    // FreeType.
    currentEngine();
    return 1;
}

PlatformFontEngine PlatformFont_CurrentEngine(void) {
    return currentEngine() == &FreeTypeFontEngine ? PLATFORM_FONT_FREETYPE : PLATFORM_FONT_BOXES;
}

int PlatformFont_FellBack(void) {
    currentEngine();
    std::lock_guard<std::mutex> hold(EngineLock);
    return FellBack;
}

int PlatformFont_Open(const PlatformFontRequest* request, PlatformFont** font, int* error) {
    int ignored = 0;
    if (!error) error = &ignored;
    *error = 0;
    *font = nullptr;
    PlatformFont* opened = new (std::nothrow) PlatformFont{};
    if (!opened) return 0;
    // The font keeps the engine that is current when it opens, even if the choice changes later.
    opened->engine = currentEngine();
    if (!opened->engine->open(request, &opened->engineFont, error)) {
        delete opened;
        return 0;
    }
    if (!opened->engine->metrics(opened->engineFont, opened->widths, &opened->lineHeight,
                                 &opened->ascent, error)) {
        // The engine font is open by now, so Close releases it along with the record.
        PlatformFont_Close(&opened);
        return 0;
    }
    *font = opened;
    return 1;
}

void PlatformFont_Close(PlatformFont** font) {
    if (!font || !*font) return;
    (*font)->engine->close((*font)->engineFont);
    delete *font;
    *font = nullptr;
}

int PlatformFont_GetWidths(PlatformFont* font, int widths[256], int* error) {
    if (error) *error = 0;
    for (int code = 0; code < 256; code++)
        widths[code] = font->widths[code];
    return 1;
}

int PlatformFont_Measure(PlatformFont* font, const char* text, int length, int* width,
                         int* height) {
    int64_t total = 0;
    // Each byte indexes the 256 advances taken at opening; the 64-bit total is capped at INT32_MAX
    // instead of wrapping.
    for (int i = 0; i < length; i++)
        total += font->widths[(unsigned char)text[i]];
    if (width) *width = total > INT32_MAX ? INT32_MAX : (int)total;
    if (height) *height = font->lineHeight;
    return 1;
}

int PlatformFont_GetAscent(PlatformFont* font) {
    return font->ascent;
}

int PlatformFont_GetFamily(PlatformFont* font, char* buffer, int size) {
    if (size <= 0) return 0;
    return font->engine->family(font->engineFont, buffer, size);
}

int PlatformFont_Draw(PlatformFont* font, const PlatformSurface* surface, int x, int y,
                      const char* text, int length, uint32_t colour, const PlatformRect* clip) {
    // A surface without bits, or empty text, counts as success and never reaches the engine.
    if (!surface->bits || length <= 0) return 1;
    return font->engine->draw(font->engineFont, font->widths, surface, x, y,
                              (const unsigned char*)text, length, colour, clip);
}
