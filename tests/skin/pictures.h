// Small pictures and a hand-driven clock for the compositing and control tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "platform/clock.h"
#include "skin/bitmap.h"
#include "skin/bobject.h"

// One pixel as stored: blue, green, red.
struct Rgb {
    // Fields follow storage order. They are int so that -1 can stand for a pixel that does not
    // exist.
    int Blue, Green, Red;
    bool operator==(const Rgb& other) const {
        return Blue == other.Blue && Green == other.Green && Red == other.Red;
    }
};
inline std::ostream& operator<<(std::ostream& out, const Rgb& pixel) {
    return out << "(" << pixel.Blue << "," << pixel.Green << "," << pixel.Red << ")";
}
inline Rgb grey(int value) {
    return {value, value, value};
}

inline Rgb pixelOf(Bitmap* bitmap, int x, int y) {
    const uint8_t* at = Bitmap_PixelAt(bitmap, x, y);
    // A null pointer means the coordinates are outside the bitmap. The failure is recorded without
    // stopping, and -1s are returned so later comparisons fail instead of crashing.
    EXPECT_NE(nullptr, at) << "no pixel at " << x << "," << y;
    if (!at) return {-1, -1, -1};
    return {at[0], at[1], at[2]};
}

inline void setPixel(Bitmap* bitmap, int x, int y, Rgb pixel) {
    uint8_t* at = Bitmap_PixelAt(bitmap, x, y);
    // Each value is cast to one byte, so 256 would be stored as 0.
    at[0] = (uint8_t)pixel.Blue;
    at[1] = (uint8_t)pixel.Green;
    at[2] = (uint8_t)pixel.Red;
}

// A bitmap owned by the test.
class Picture {
  public:
    // Creates an empty bitmap; paint or ramp gives it a size.
    Picture() { Bitmap_Create(&bitmap); }
    Picture(int width, int height, Rgb fill) : Picture() { paint(width, height, fill); }
    ~Picture() { Bitmap_Destroy(&bitmap); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    void paint(int width, int height, Rgb fill) {
        // ASSERT_TRUE returns from paint before any pixel is written when the resize fails.
        ASSERT_TRUE(Bitmap_Resize(bitmap, width, height));
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                setPixel(bitmap, x, y, fill);
    }
    // A horizontal ramp: the pixel at x is grey x * step.
    void ramp(int width, int height, int step) {
        ASSERT_TRUE(Bitmap_Resize(bitmap, width, height));
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                setPixel(bitmap, x, y, grey(x * step));
    }
    void set(int x, int y, Rgb pixel) { setPixel(bitmap, x, y, pixel); }
    Rgb at(int x, int y) { return pixelOf(bitmap, x, y); }
    // Lets a Picture be passed wherever a Bitmap* is taken, while the Picture keeps ownership.
    operator Bitmap*() const { return bitmap; }
    Bitmap* get() const { return bitmap; }

  private:
    Bitmap* bitmap = nullptr;
};

// A BObject owned by the test.
class Composite {
  public:
    Composite() { BObject_Create(&object); }
    ~Composite() { BObject_Delete(&object); }
    Composite(const Composite&) = delete;
    Composite& operator=(const Composite&) = delete;
    operator BObject*() const { return object; }
    BObject* operator->() const { return object; }
    Rgb at(int x, int y) { return pixelOf(object->Image, x, y); }
    // Reads the first byte of the mask pixel, or -1 outside the mask.
    int opacityAt(int x, int y) {
        const uint8_t* at = Bitmap_PixelAt(object->Mask, x, y);
        return at ? at[0] : -1;
    }

  private:
    BObject* object = nullptr;
};

// The engine clock, moved by hand while a TestClock lives.
class TestClock {
  public:
    // The time is set before the source is installed, so the first tick already reads it.
    explicit TestClock(double seconds) {
        set(seconds);
        Platform_SetTickSource(tick);
    }
    ~TestClock() { Platform_SetTickSource(nullptr); }
    // Rounds to the nearest millisecond: 1.2345 s gives 1234.5 + 0.5, stored as 1235.
    void set(double seconds) { nowMs() = (uint64_t)(seconds * 1000 + 0.5); }
    void advance(double seconds) { nowMs() += (uint64_t)(seconds * 1000 + 0.5); }

  private:
    // A single function-local counter that every TestClock shares.
    static uint64_t& nowMs() {
        static uint64_t now = 0;
        return now;
    }
    // A static member, so it fits a plain function pointer with no object.
    static uint64_t tick() { return nowMs(); }
};
