// Inside the platform layer only: the operations each font engine provides,
// and the pixel helpers they share. The font family's switch keeps one such
// table per open font, so engines can change between fonts.
#pragma once
#include <cstdint>

#include "platform/font.h"

struct PlatformFontEngineOps {
    const char* name;
    // Whether the engine can run here (for the default choice).
    int (*available)(void);
    int (*open)(const PlatformFontRequest* request, void** engineFont, int* error);
    void (*close)(void* engineFont);
    // Advances of the 256 codes, the line height and the ascent, in pixels.
    int (*metrics)(void* engineFont, int widths[256], int* lineHeight, int* ascent, int* error);
    int (*family)(void* engineFont, char* buffer, int size);
    // Draws with the pen advancing by `widths` (those the metrics gave).
    int (*draw)(void* engineFont, const int widths[256], const PlatformSurface* surface, int x,
                int y, const unsigned char* text, int length, uint32_t colour,
                const PlatformRect* clip);
};

extern const PlatformFontEngineOps BoxFontEngine;
extern const PlatformFontEngineOps FreeTypeFontEngine;

// The clip rectangle cut to the surface; false when nothing is left.
inline bool PlatformFont_ClipToSurface(const PlatformSurface* surface, const PlatformRect* clip,
                                       PlatformRect* out) {
    out->left = clip->left > 0 ? clip->left : 0;
    out->top = clip->top > 0 ? clip->top : 0;
    out->right = clip->right < surface->width ? clip->right : surface->width;
    out->bottom = clip->bottom < surface->height ? clip->bottom : surface->height;
    return out->left < out->right && out->top < out->bottom;
}

// Mixes the colour into the pixel at (x, y) (top-left origin) by coverage
// 0-255; the caller has clipped.
inline void PlatformFont_Blend(const PlatformSurface* surface, int x, int y, uint32_t colour,
                               int coverage) {
    uint8_t* pixel =
        surface->bits + (int64_t)(surface->height - 1 - y) * surface->stride + 3 * (int64_t)x;
    const int wanted[3] = {(int)((colour >> 16) & 0xFF), (int)((colour >> 8) & 0xFF),
                           (int)(colour & 0xFF)};
    for (int i = 0; i < 3; i++)
        pixel[i] = (uint8_t)((pixel[i] * (255 - coverage) + wanted[i] * coverage + 127) / 255);
}
