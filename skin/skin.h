// The skin: one XML document ("settings.xml" in the program's resource
// container, or a plain file) that holds the user settings
// (Application.User.*), the options (Application.Option.*), the language
// strings (Application.Language.<code>.*), the scripts
// (Application.Script.*) and the skin-drawn dialogs (Application > Dialog).
//
// At run time the skin keeps a registry of dialogs and their controls, builds
// a dialog's controls from the document when a window is bound to it,
// refreshes the controls' texts and values before each paint by expanding
// language strings as templates, and turns button clicks into scripts that
// run on threads of their own.
//
// Language strings missing in the current language are taken from "US", so
// a skin translated in part still shows every text.
//
// Threads: the document is only read after loading. One skin lock guards the
// registry (dialogs, controls, command handlers); it is never held while
// calling out (keywords, command handlers, controls), so a keyword may ask
// the skin for another string. Control objects are changed under their
// dialog's lock, which a paint holds; the lock order is dialog, then skin.
// Anything in the document is outside input: a mistake in it is logged and
// the operation (or the script) ends; it never ends the process.
#pragma once
#include <atomic>
#include <cstdint>

struct Bitmap;
struct BDialog;
struct FFS;
struct Mutex;
struct PlatformWindow;
struct ScriptList;
struct XML;
struct XMLNode;
struct Skin;

enum {
    SKIN_NAME_SIZE = 80,       // dialog, control and script names: up to 79 characters
    SKIN_TEXT_SIZE = 320,      // texts of settings, options and steps
    SKIN_TEMPLATE_SIZE = 1024, // a decoded template before expansion
    SKIN_LANGUAGE_SIZE = 4,    // up to 3 characters
};

// Receives a script's "Command" step text, on the script's thread.
typedef void (*SkinCommandHandler)(Skin* skin, void* context, const char* command);

struct SkinControl {
    char Id[SKIN_NAME_SIZE];
    char Contents[SKIN_TEXT_SIZE]; // the language string shown; empty for none
    int Number;
    int Type;     // BCONTROL_*, 0 until built
    void* Object; // owned by the dialog's BDialog
    SkinControl* Next;
};

struct SkinDialog {
    char Name[SKIN_NAME_SIZE];
    BDialog* Window;
    PlatformWindow* Bound; // the window it draws, once bound
    int NextNumber;
    void* Context;
    SkinCommandHandler Handler;
    SkinControl* Controls; // newest first
    SkinDialog* Next;
};

struct Skin {
    const char* ClassHandle;
    FFS* Container;  // null: the process-wide container
    Mutex* FileLock; // the container has one read position
    Mutex* Lock;     // the registry
    ScriptList* Scripts;
    std::atomic<int> ScriptThreads;
    char Language[SKIN_LANGUAGE_SIZE];
    SkinDialog* Dialogs; // newest first
    XML* Document;
    int Scale; // window pixels per skin pixel; 0 until chosen
};

// ---- Create and delete -------------------------------------------------------------
// An empty document, templates delimited by '{' '}', language "US".
int Skin_Create(Skin** skin);
// Skin_Reset, then frees everything.
void Skin_Delete(Skin** skin);
// Waits for the script threads, frees the dialogs and controls (unbinding
// their windows) and clears the document.
int Skin_Reset(Skin* skin);

// ---- Configure ---------------------------------------------------------------------
// Reads the entry from `container` (null: the process-wide one) and parses it.
int Skin_Load(Skin* skin, FFS* container, const char* entry);
int Skin_SetLanguage(Skin* skin, const char* code);
// Window pixels per skin pixel for the dialogs bound from now on: 1 or 2
// (`drover --scale N`), or 0 to choose at the first binding: the user
// setting "Scale" when it holds 1 or 2, else 2 on a screen of 144 dots per
// inch or more.
int Skin_SetScale(Skin* skin, int scale);
int Skin_GetScale(Skin* skin);
int Skin_GetScriptList(Skin* skin, ScriptList** list);
// Registers the dialog when needed; the handler receives "Command" steps.
int Skin_SetCommandHandler(Skin* skin, const char* dialog, void* context,
                           SkinCommandHandler handler);

// ---- Settings, options and strings -------------------------------------------------
int Skin_GetUserSetting(Skin* skin, const char* name, char* buffer, int size);
int Skin_GetOption(Skin* skin, const char* name, char* buffer, int size);
int Skin_GetOptionBool(Skin* skin, const char* name, int defaultValue);
// The language string expanded in the dialog's context. 0 (and an empty
// buffer) for an unregistered dialog, a missing string or an expansion that
// does not fit.
int Skin_GetString(Skin* skin, const char* dialog, const char* name, char* buffer, int size);
// Decodes the text in place and replaces it by its expansion in the dialog's
// context (dialog may be null: no context).
int Skin_ProcessText(Skin* skin, SkinDialog* dialog, char* text, int size);

// ---- Files and images --------------------------------------------------------------
// A new buffer (MEMORY_FREE it with *size + 1 bytes) holding the entry and a
// terminating zero.
int Skin_LoadFile(Skin* skin, const char* entry, uint8_t** buffer, int64_t* size);
// A new bitmap: ".jpg" names are JPEG, others bitmap files. At scale 2,
// "name@2x.ext" is tried first, and otherwise the image is scaled up.
int Skin_LoadImage(Skin* skin, const char* entry, Bitmap** bitmap);
int Skin_LoadImageScaled(Skin* skin, const char* entry, int scale, Bitmap** bitmap);

// ---- Dialogs and scripts ------------------------------------------------------------
// Builds the dialog from the document onto the window and starts its
// "<dialog>Startup" script. 0 when the document has no such dialog.
int Skin_BindDialog(Skin* skin, PlatformWindow* window, const char* dialog);
// Acts as a click on a button. 0 when the dialog is not registered.
int Skin_Push(Skin* skin, const char* dialog, const char* id);
int Skin_SetChecked(Skin* skin, const char* dialog, const char* id, int checked);
// Starts the script <dialog><suffix> on a thread of its own.
int Skin_RunScript(Skin* skin, PlatformWindow* window, const char* dialog, const char* suffix);
int Skin_Shutdown(Skin* skin, PlatformWindow* window, const char* dialog);
// Script threads running now.
int Skin_GetScriptThreads(Skin* skin);

// Handlers the window objects call.
void Skin_Prepaint(BDialog* dialog, void* context);
void Skin_OnButton(BDialog* dialog, int number, void* context);

// ---- Deleting at the next start ------------------------------------------------------
// Linux has no service that deletes files when the system restarts, so
// "Delete" steps with OnReboot note the path in a per-user list,
// $XDG_DATA_HOME/drover/pending-delete (folders made 0700), that the program
// empties at its next start by calling Skin_DeletePending.
int Skin_DeleteLater(const char* path);
int Skin_DeletePending(void);
// Where the list lives.
int Skin_PendingListPath(char* buffer, int size);

// ---- Internal: shared with the builder and the script steps ----------------------------
// The registered dialog, or null (no lock held on return; records live
// until Skin_Reset).
SkinDialog* Skin_FindDialog(Skin* skin, const char* name);
// Finds or registers the control.
SkinControl* Skin_RegisterControl(Skin* skin, SkinDialog* dialog, const char* id);
// Finds or registers the dialog with its window object.
SkinDialog* Skin_OpenDialog(Skin* skin, const char* name);
// The first child of the dialog's section ("General" or "Control"), or null.
XMLNode* Skin_FindSection(Skin* skin, const char* dialog, const char* section);
