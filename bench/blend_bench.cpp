// Compositing throughput on a full-HD pair: BObject_Blend in a few blend
// modes (mixing at a weight strictly between 0 and 1, so every byte goes
// through the formula) and BObject_Draw through a mask, once with a soft
// mask (a new opacity every pixel) and once with a hard one (long runs of 0
// and 255, as a shaped window or a button's outline gives). Prints megapixels
// per second.
#include <chrono>
#include <cstdio>

#include "platform/process.h"
#include "runtime/vela-core.h"
#include "skin/bobject.h"

const int WIDTH = 1920, HEIGHT = 1080;

static void paint(Bitmap* bitmap, int seed) {
    Bitmap_Resize(bitmap, WIDTH, HEIGHT);
    for (int y = 0; y < HEIGHT; y++) {
        uint8_t* row = Bitmap_PixelAt(bitmap, 0, y);
        for (int i = 0; i < 3 * WIDTH; i++)
            row[i] = (uint8_t)(i * 7 + y * 13 + seed);
    }
}

// Opacity by pixel: `soft` changes every pixel, else 0 / 255 in runs of 64.
static void paintMask(Bitmap* mask, int soft) {
    Bitmap_Resize(mask, WIDTH, HEIGHT);
    for (int y = 0; y < HEIGHT; y++) {
        uint8_t* row = Bitmap_PixelAt(mask, 0, y);
        for (int x = 0; x < WIDTH; x++) {
            uint8_t opacity = soft ? (uint8_t)(x + y) : ((x / 64 + y / 64) % 2 ? 255 : 0);
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = opacity;
        }
    }
}

template <typename Work> static double megapixelsPerSecond(Work work) {
    work(); // warm the caches and the allocations
    int rounds = 0;
    auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    while (elapsed < 1.0) {
        work();
        rounds++;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return (double)rounds * WIDTH * HEIGHT / elapsed / 1e6;
}

int main(int argc, char** argv) {
    Platform_SetArgs(argc, argv);
    Core_Init("bench_blend.log", 0);
    Memory_Init(4ll << 30, 0);
    BObject *first, *second, *target;
    BObject_Create(&first);
    BObject_Create(&second);
    BObject_Create(&target);
    paint(first->Image, 1);
    paint(second->Image, 2);
    paintMask(first->Mask, 1);
    BObject_SetTransitionMode(target, TRANSITION_SAWTOOTH);

    printf("%-34s %10s\n", "1920x1080", "MPixel/s");
    const struct {
        const char* Name;
        int Mode;
    } blends[] = {{"blend Opacity", BLEND_OPACITY},
                  {"blend Screen", BLEND_SCREEN},
                  {"blend Color Dodge", BLEND_COLOR_DODGE},
                  {"blend alpha over (A masked)", BLEND_ALPHA_OVER}};
    for (const auto& blend : blends) {
        BObject_SetBlendMode(target, blend.Mode);
        double rate = megapixelsPerSecond([&] { BObject_Blend(target, first, second, 0.4); });
        printf("%-34s %10.1f\n", blend.Name, rate);
    }

    Bitmap* screen;
    Bitmap_Create(&screen);
    paint(screen, 3);
    BObject_SetImage(target, second->Image);
    BObject_SetMask(target, nullptr, 0);
    printf("%-34s %10.1f\n", "draw without mask",
           megapixelsPerSecond([&] { BObject_Draw(target, screen, 0, 0); }));
    paintMask(target->Mask, 1);
    printf("%-34s %10.1f\n", "draw through a soft mask",
           megapixelsPerSecond([&] { BObject_Draw(target, screen, 0, 0); }));
    paintMask(target->Mask, 0);
    printf("%-34s %10.1f\n", "draw through a hard mask",
           megapixelsPerSecond([&] { BObject_Draw(target, screen, 0, 0); }));

    Bitmap_Destroy(&screen);
    BObject_Delete(&first);
    BObject_Delete(&second);
    BObject_Delete(&target);
    Core_Shutdown();
    return 0;
}
