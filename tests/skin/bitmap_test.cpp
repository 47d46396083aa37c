/*
 * Tests the 24-bit bitmap helper: resizing allocates bottom-up rows padded to a 4-byte stride,
 * copying duplicates both the pixels and the header, and drawing copies a source rectangle into a
 * target rectangle with clipping and nearest-pixel stretching. Pixels are read and written as
 * three bytes, blue, green and red, at the address Bitmap_PixelAt gives.
 */
#include "skin/bitmap.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Byte order follows the memory layout: blue first, red last.
struct Pixel {
    uint8_t Blue, Green, Red;
};

Pixel pixelOf(Bitmap* bitmap, int x, int y) {
    uint8_t* at = Bitmap_PixelAt(bitmap, x, y);
    return {at[0], at[1], at[2]};
}

// A picture whose every pixel tells where it stands: blue = x, green = y.
void paintCoordinates(Bitmap* bitmap, int width, int height) {
    // x and y are stored as bytes, so the pattern is exact only for sides up to 256.
    ASSERT_TRUE(Bitmap_Resize(bitmap, width, height));
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            uint8_t* at = Bitmap_PixelAt(bitmap, x, y);
            at[0] = (uint8_t)x;
            at[1] = (uint8_t)y;
            at[2] = 0x77;
        }
}

struct BitmapTest : testing::Test {
    Bitmap* Picture = nullptr;
    Bitmap* Target = nullptr;
    void SetUp() override {
        Bitmap_Create(&Picture);
        Bitmap_Create(&Target);
    }
    void TearDown() override {
        Bitmap_Destroy(&Picture);
        Bitmap_Destroy(&Target);
    }
};

TEST_F(BitmapTest, ResizeMakesBottomUpPaddedRows) {
    ASSERT_TRUE(Bitmap_Resize(Picture, 3, 2));
    int width, height, stride;
    Bitmap_GetSize(Picture, &width, &height, &stride);
    EXPECT_EQ(3, width);
    EXPECT_EQ(2, height);
    EXPECT_EQ(12, stride); // 9 bytes of pixels padded to a word
    EXPECT_EQ(24, Picture->BitsPerPixel);
    EXPECT_STREQ("Generated.bmp", Picture->Name);
    // The top row lives after the bottom one in memory.
    EXPECT_EQ(Picture->Bits + 12, Bitmap_PixelAt(Picture, 0, 0));
    EXPECT_EQ(Picture->Bits, Bitmap_PixelAt(Picture, 0, 1));
    // x equal to the width is outside the picture, so no address is given.
    EXPECT_EQ(nullptr, Bitmap_PixelAt(Picture, 3, 0));

    // Resizing to 0 x 0 succeeds but leaves no image.
    ASSERT_TRUE(Bitmap_Resize(Picture, 0, 0));
    EXPECT_FALSE(Bitmap_HasImage(Picture));
}

TEST_F(BitmapTest, ResizeRefusesSizesPastTheBounds) {
    EXPECT_FALSE(Bitmap_Resize(Picture, -1, 5));
    EXPECT_FALSE(Bitmap_Resize(Picture, BITMAP_MAX_SIDE + 1, 1));
    EXPECT_FALSE(Bitmap_Resize(Picture, BITMAP_MAX_SIDE, BITMAP_MAX_SIDE)); // 768 MiB
    // A refused size leaves the bitmap with no image.
    EXPECT_FALSE(Bitmap_HasImage(Picture));
}

TEST_F(BitmapTest, CopyTakesPixelsAndInfo) {
    paintCoordinates(Picture, 5, 4);
    ASSERT_TRUE(Bitmap_Copy(Picture, Target));
    ASSERT_EQ(Picture->BitsSize, Target->BitsSize);
    EXPECT_EQ(0, memcmp(Picture->Bits, Target->Bits, Picture->BitsSize));
    EXPECT_EQ(0, memcmp(Picture->Info, Target->Info, BITMAP_INFO_SIZE));
}

TEST_F(BitmapTest, DrawCopiesAClippedRectangle) {
    paintCoordinates(Picture, 8, 8);
    ASSERT_TRUE(Bitmap_Resize(Target, 4, 4));
    memset(Target->Bits, 0, Target->BitsSize);
    // Source (2,3)-(5,6) to target (-1,2): the first column and the last rows fall off.
    ASSERT_TRUE(Bitmap_Draw(Picture, Target, 2, 3, 4, 4, -1, 2, 4, 4));
    // Target x runs from -1, so target (0, 2) takes source (2 + 1, 3) = (3, 3); target (2, 3)
    // takes source (5, 4), and target (3, 3) would need source x 6, past the rectangle.
    Pixel first = pixelOf(Target, 0, 2);
    EXPECT_EQ(3, first.Blue);
    EXPECT_EQ(3, first.Green);
    Pixel last = pixelOf(Target, 2, 3);
    EXPECT_EQ(5, last.Blue);
    EXPECT_EQ(4, last.Green);
    EXPECT_EQ(0, pixelOf(Target, 3, 3).Red); // past the source rectangle: untouched
    EXPECT_EQ(0, pixelOf(Target, 0, 1).Red); // above the target rectangle: untouched
}

TEST_F(BitmapTest, DrawStretchesToTheNearestPixel) {
    paintCoordinates(Picture, 2, 2);
    ASSERT_TRUE(Bitmap_Resize(Target, 4, 4));
    // Twice the size each way: each target pixel takes source (x / 2, y / 2), so every source
    // pixel fills a 2 x 2 block.
    ASSERT_TRUE(Bitmap_Draw(Picture, Target, 0, 0, 2, 2, 0, 0, 4, 4));
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            Pixel p = pixelOf(Target, x, y);
            EXPECT_EQ(x / 2, p.Blue) << x << "," << y;
            EXPECT_EQ(y / 2, p.Green) << x << "," << y;
        }
}

} // namespace
