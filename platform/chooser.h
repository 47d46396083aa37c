// The save-file and folder choosers.
//
// A chooser asks the person for a path and answers with the chosen path (as
// the person gave it: callers normalise it), a cancellation or a failure. The
// headless backend answers from a script: answers queued by a test or a
// driver program, taken in order; with no answer queued the chooser is
// cancelled. It also keeps the last request so that a test can see what the
// person would have been shown.
//
// On a display the chooser is the desktop's own (zenity, else kdialog) when
// one is installed, else a built-in prompt for the path; it runs on the
// window thread, and a caller on another thread waits for the answer.
#pragma once

struct PlatformWindow; // platform/window.h; the chooser stays above its owner (may be null)

enum PlatformChoice {
    PLATFORM_CHOICE_FAILED = -1, // no chooser, or the answer does not fit the buffer
    PLATFORM_CHOICE_CANCELLED = 0,
    PLATFORM_CHOICE_MADE = 1,
};

struct PlatformSaveRequest {
    const char* title;
    const char* folder;           // where the chooser opens
    const char* fileName;         // the proposed name
    const char* const* filters;   // pairs of description and pattern
    int filterCount;              // number of pairs
    const char* defaultExtension; // added to a name typed without one
    int confirmOverwrite;         // ask before choosing an existing file
    int multiple;                 // several files may be chosen
};

// Operate: the chosen path goes into the buffer.
PlatformChoice Platform_ChooseSaveFile(PlatformWindow* owner, const PlatformSaveRequest* request,
                                       char* path, int size);
// `root` limits the choice (null: the whole file system); the chooser opens
// on `initial`.
PlatformChoice Platform_ChooseFolder(PlatformWindow* owner, const char* title, const char* root,
                                     const char* initial, char* path, int size);

// ---- Script (headless) ----

enum PlatformChooserKind { PLATFORM_CHOOSER_NONE, PLATFORM_CHOOSER_SAVE, PLATFORM_CHOOSER_FOLDER };

// The last request, as the chooser received it. Filters are joined as
// "description|pattern" with ";" between pairs. The texts stay valid until
// the next request or clear.
struct PlatformChooserRecord {
    PlatformChooserKind kind;
    const char* title;
    const char* folder; // save: where it opens; folder chooser: the initial folder
    const char* root;   // folder chooser only
    const char* fileName;
    const char* filters;
    const char* defaultExtension;
    int confirmOverwrite;
    int multiple;
};

// A path to answer with, or null to cancel.
void Platform_ChooserQueueAnswer(const char* path);
// Forgets queued answers and the last request.
void Platform_ChooserReset(void);
void Platform_ChooserLastRequest(PlatformChooserRecord* out);
