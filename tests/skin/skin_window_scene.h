// A small skin window with one control of each kind, shared by the headless
// and X11 window tests and the window benchmark. Everything is drawn in skin
// pixels and scaled by whole pixels, as the skin loader does at scale 2.
//
// 64 x 40 skin pixels: a dark-blue body whose 3-pixel corner triangles are
// black in the Normal mask (cut from the window), a brown title band
// (rows 0-7) that the Move image marks as the drag area, a button at (4, 12)
// 16 x 10 (light grey; green on hover, red while pressed), a progress bar at
// (24, 14) 20 x 6 (orange over dark grey, filled from the left), a two-frame
// animation at (48, 12) 10 x 10 (red, blue) and a white text at (4, 26).
#pragma once
#include <cstring>

#include "platform/font.h"
#include "skin/banim.h"
#include "skin/bbutton.h"
#include "skin/bdialog.h"
#include "skin/bprogress.h"
#include "skin/bstatic.h"

namespace skinscene {

enum {
    Width = 64,
    Height = 40,
    TitleRows = 8,
    ButtonX = 4,
    ButtonY = 12,
    ButtonWidth = 16,
    ButtonHeight = 10,
    ButtonNumber = 1,
    ProgressNumber = 2,
    AnimNumber = 3,
    StaticNumber = 4,
};

struct Colour {
    uint8_t Blue, Green, Red;
};
const Colour Body = {120, 80, 40}, Title = {30, 60, 90}, ButtonFace = {200, 200, 200},
             ButtonHover = {0, 200, 0}, ButtonPressed = {0, 0, 200}, BarFull = {0, 160, 255},
             BarEmpty = {60, 60, 60}, FrameRed = {0, 0, 220}, FrameBlue = {220, 0, 0};

// Fills a bitmap of the skin size, scaled, from a colour per skin pixel.
template <typename PixelOf>
inline void drawScaled(Bitmap* out, int width, int height, int scale, PixelOf pixelOf) {
    Bitmap* plain;
    Bitmap_Create(&plain);
    Bitmap_Resize(plain, width, height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            Colour colour = pixelOf(x, y);
            uint8_t* at = Bitmap_PixelAt(plain, x, y);
            at[0] = colour.Blue;
            at[1] = colour.Green;
            at[2] = colour.Red;
        }
    Bitmap_ScaleWhole(plain, scale, out);
    Bitmap_Destroy(&plain);
}

inline Colour fill(Colour colour, int, int) {
    return colour;
}

inline bool inCutCorner(int x, int y) {
    int dx = x < Width / 2 ? x : Width - 1 - x, dy = y < Height / 2 ? y : Height - 1 - y;
    return dx + dy < 3;
}

// One picture at a time through a scratch bitmap.
struct Scratch {
    Bitmap* Picture = nullptr;
    Scratch() { Bitmap_Create(&Picture); }
    ~Scratch() { Bitmap_Destroy(&Picture); }
};

inline void addBackground(BDialog* dialog, int scale) {
    Scratch scratch;
    drawScaled(scratch.Picture, Width, Height, scale,
               [](int, int y) { return y < TitleRows ? Title : Body; });
    BDialog_SetImage(dialog, BDIALOG_MODE_NORMAL, 0, scratch.Picture);
    drawScaled(scratch.Picture, Width, Height, scale, [](int x, int y) {
        return inCutCorner(x, y) ? Colour{0, 0, 0} : Colour{255, 255, 255};
    });
    BDialog_SetImage(dialog, BDIALOG_MODE_NORMAL, 1, scratch.Picture);
    drawScaled(scratch.Picture, Width, Height, scale, [](int, int y) {
        return y < TitleRows ? Colour{255, 255, 255} : Colour{0, 0, 0};
    });
    BDialog_SetImage(dialog, BDIALOG_MODE_MOVE, 0, scratch.Picture);
}

inline BButton* addButton(BDialog* dialog, int scale) {
    void* object = nullptr;
    BDialog_AddControl(dialog, ButtonNumber, BCONTROL_BUTTON, "Go", &object);
    auto* button = (BButton*)object;
    Scratch scratch;
    const struct {
        int Mode;
        Colour Face;
    } faces[] = {{BBUTTON_MODE_NORMAL, ButtonFace},
                 {BBUTTON_MODE_HOVER, ButtonHover},
                 {BBUTTON_MODE_CLICKED, ButtonPressed}};
    for (const auto& face : faces) {
        Colour colour = face.Face;
        // A one-pixel dark frame, so the button's edge shows in pictures.
        drawScaled(scratch.Picture, ButtonWidth, ButtonHeight, scale, [&](int x, int y) {
            bool edge = x == 0 || y == 0 || x == ButtonWidth - 1 || y == ButtonHeight - 1;
            return edge ? Colour{20, 20, 20} : colour;
        });
        BButton_SetImage(button, face.Mode, 0, scratch.Picture);
    }
    BButton_SetPosition(button, ButtonX, ButtonY);
    BButton_SetVisible(button, 1);
    return button;
}

inline BProgress* addProgress(BDialog* dialog, int scale, double percent) {
    void* object = nullptr;
    BDialog_AddControl(dialog, ProgressNumber, BCONTROL_PROGRESS, "Bar", &object);
    auto* bar = (BProgress*)object;
    Scratch scratch;
    drawScaled(scratch.Picture, 20, 6, scale, [](int, int) { return BarFull; });
    BProgress_SetImage(bar, BPROGRESS_MODE_FULL, 0, scratch.Picture);
    drawScaled(scratch.Picture, 20, 6, scale, [](int, int) { return BarEmpty; });
    BProgress_SetImage(bar, BPROGRESS_MODE_EMPTY, 0, scratch.Picture);
    // Flow values rise to the right: the bar fills from the left.
    drawScaled(scratch.Picture, 20, 6, scale, [](int x, int) {
        uint8_t flow = (uint8_t)(x * 255 / 20 + 6);
        return Colour{flow, flow, flow};
    });
    BProgress_SetImage(bar, BPROGRESS_MODE_FLOW, 0, scratch.Picture);
    BProgress_SetPosition(bar, 24, 14);
    BProgress_SetVisible(bar, 1);
    BProgress_SetValue(bar, percent);
    return bar;
}

inline BAnim* addAnim(BDialog* dialog, int scale) {
    void* object = nullptr;
    BDialog_AddControl(dialog, AnimNumber, BCONTROL_ANIM, "Spin", &object);
    auto* anim = (BAnim*)object;
    Scratch scratch;
    drawScaled(scratch.Picture, 10, 10, scale, [](int, int) { return FrameRed; });
    BAnim_SetFrameImage(anim, 1, 0, scratch.Picture);
    drawScaled(scratch.Picture, 10, 10, scale, [](int, int) { return FrameBlue; });
    BAnim_SetFrameImage(anim, 2, 0, scratch.Picture);
    BAnim_SetMode(anim, BANIM_MANUAL); // still, so pictures are exact
    BAnim_SetValue(anim, 0);
    BAnim_SetPosition(anim, 48, 12);
    BAnim_SetVisible(anim, 1);
    return anim;
}

inline BStatic* addText(BDialog* dialog) {
    void* object = nullptr;
    BDialog_AddControl(dialog, StaticNumber, BCONTROL_STATIC, "Status", &object);
    auto* text = (BStatic*)object;
    BStatic_SetPosition(text, 4, 26);
    BStatic_SetSize(text, 40, 10);
    BStatic_SetColour(text, 0x00FFFFFF);
    BStatic_SetFont(text, "Sans", 0, 8, 0);
    BStatic_SetText(text, "Tarn 42");
    BStatic_SetVisible(text, 1);
    return text;
}

struct Controls {
    BButton* Button;
    BProgress* Progress;
    BAnim* Anim;
    BStatic* Text;
};

// The whole scene on a dialog of that scale; the text needs the box font
// engine for exact pixels.
inline Controls build(BDialog* dialog, int scale) {
    BDialog_SetScale(dialog, scale);
    BDialog_SetFocusPercent(dialog, 100);
    addBackground(dialog, scale);
    Controls controls;
    controls.Button = addButton(dialog, scale);
    controls.Progress = addProgress(dialog, scale, 50);
    controls.Anim = addAnim(dialog, scale);
    controls.Text = addText(dialog);
    return controls;
}

} // namespace skinscene
