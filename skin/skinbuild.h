// The skin's builder: applies a dialog's General section and a control's
// property elements from the skin document to the window objects, with the
// vocabulary's words, defaults and messages. Used when a dialog is bound and
// by the "General" and "Control" script steps.
#pragma once

struct Skin;
struct SkinDialog;
struct SkinControl;
struct PlatformWindow;
struct XMLNode;

// Applies each element from `first` on to the dialog (and its window when
// there is one). Takes the dialog's lock itself: the caller holds none.
int SkinBuild_ApplyGeneral(Skin* skin, SkinDialog* dialog, PlatformWindow* window, XMLNode* first);
// Applies the property elements under `element` to the built control. The
// caller holds the dialog's lock.
int SkinBuild_ApplyControl(Skin* skin, SkinDialog* dialog, SkinControl* control, XMLNode* element);
// The control type of an element name ("Button" ...), 0 for none.
int SkinBuild_ControlType(const char* elementName);
// Align and Style word lists: words separated by white space or ','.
int SkinBuild_AlignBits(const char* words);
int SkinBuild_StyleBits(const char* words);
