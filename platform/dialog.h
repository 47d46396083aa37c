// Message boxes: a text, a caption, an icon style and a row of buttons; the
// answer is the button chosen.
//
// On a display the box is a small window of its own, modal over its owner:
// Enter chooses the focused button, Escape the cancelling one (Cancel, No
// when there is no Cancel, OK when OK is alone), Tab moves the focus. Called
// from another thread, the box opens on the window thread and the caller
// waits for the answer.
//
// Without a display the text goes to standard error with its caption, so a
// server or a test run still sees every report, and the answer comes from a
// script: answers queued by a test or a driver, taken in order; with none
// queued the default answer is taken. The last request is kept. Scripted
// answers come on the caller's thread at once, with no window loop needed.
#pragma once

struct PlatformWindow;

enum PlatformBoxStyle {
    PLATFORM_BOX_INFO = 0,
    PLATFORM_BOX_WARNING = 1,
    PLATFORM_BOX_ERROR = 2,
    PLATFORM_BOX_QUESTION = 3,
};

enum PlatformBoxButtons {
    PLATFORM_BUTTONS_OK = 0,
    PLATFORM_BUTTONS_OK_CANCEL = 1,
    PLATFORM_BUTTONS_YES_NO = 2,
    PLATFORM_BUTTONS_YES_NO_CANCEL = 3,
};

enum PlatformBoxAnswer {
    PLATFORM_ANSWER_NONE = 0, // the box could not be shown
    PLATFORM_ANSWER_OK = 1,
    PLATFORM_ANSWER_CANCEL = 2,
    PLATFORM_ANSWER_YES = 3,
    PLATFORM_ANSWER_NO = 4,
};

// Operate
// A report with an OK button. Safe on any thread: away from the window thread
// it only writes to standard error, since that thread may be waiting for the
// caller (fatal reports come through here).
void Platform_MessageBox(const char* text, const char* caption, PlatformBoxStyle style);
// Asks and waits for the answer. A default answer that is not among the
// buttons gives the first button.
PlatformBoxAnswer Platform_AskBox(PlatformWindow* owner, const char* text, const char* caption,
                                  PlatformBoxStyle style, PlatformBoxButtons buttons,
                                  PlatformBoxAnswer defaultAnswer);

// ---- Script (headless) ----

struct PlatformBoxRecord {
    int shown; // 0 before the first box or after a reset
    const char* text;
    const char* caption;
    PlatformBoxStyle style;
    PlatformBoxButtons buttons;
    PlatformBoxAnswer defaultAnswer;
};

void Platform_BoxQueueAnswer(PlatformBoxAnswer answer);
// Forgets queued answers and the last request.
void Platform_BoxReset(void);
// The texts stay valid until the next box or reset.
void Platform_BoxLastRequest(PlatformBoxRecord* out);
