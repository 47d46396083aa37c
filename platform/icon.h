// Icons for windows and the tray: a picture in 32-bit pixels, 0xAARRGGBB,
// rows top-down, alpha 0 where the icon is transparent. The window layer
// hands it to the display as the window's and the tray's icon.
#pragma once
#include <cstdint>

enum { PLATFORM_ICON_MAX_SIDE = 256 };

struct PlatformIcon {
    int width, height;
    int hotX, hotY;   // the point a pointer made from it would act at
    uint32_t* pixels; // width * height, top row first
};

// ---- Create and delete ----

// A transparent icon of 1..PLATFORM_ICON_MAX_SIDE pixels a side; 0 otherwise.
int PlatformIcon_Create(int width, int height, PlatformIcon** icon);
void PlatformIcon_Destroy(PlatformIcon** icon);

// ---- Query ----

// The pixel at (x, y) from the top left, 0 outside the icon.
uint32_t PlatformIcon_PixelAt(const PlatformIcon* icon, int x, int y);
