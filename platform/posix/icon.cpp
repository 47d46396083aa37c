/*
 * Allocates an icon as a zero-filled array of 32-bit pixels, width by height and stored row by
 * row, and frees the array and the icon together.
 */
#include "platform/icon.h"

#include <cstddef>
#include <new>

int PlatformIcon_Create(int width, int height, PlatformIcon** icon) {
    *icon = nullptr;
    if (width < 1 || height < 1 || width > PLATFORM_ICON_MAX_SIDE ||
        height > PLATFORM_ICON_MAX_SIDE)
        return 0;
    PlatformIcon* created = new (std::nothrow) PlatformIcon{};
    if (!created) return 0;
    // The count is computed in size_t, and each side is at most PLATFORM_ICON_MAX_SIDE.
    created->pixels = new (std::nothrow) uint32_t[(size_t)width * height]();
    if (!created->pixels) {
        delete created;
        return 0;
    }
    created->width = width;
    created->height = height;
    *icon = created;
    return 1;
}

void PlatformIcon_Destroy(PlatformIcon** icon) {
    if (!icon || !*icon) return;
    delete[](*icon)->pixels;
    delete *icon;
    *icon = nullptr;
}

uint32_t PlatformIcon_PixelAt(const PlatformIcon* icon, int x, int y) {
    // Coordinates outside the icon read as 0 and touch no memory.
    if (x < 0 || y < 0 || x >= icon->width || y >= icon->height) return 0;
    return icon->pixels[(size_t)y * icon->width + x];
}
