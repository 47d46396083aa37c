// Without a display a message box is a report on standard error, and its
// answer comes from a script: queued answers in order, else the default.
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unistd.h>

#include "platform/ui_backend.h"

namespace {
struct Request {
    int shown = 0;
    std::string text, caption;
    PlatformBoxStyle style = PLATFORM_BOX_INFO;
    PlatformBoxButtons buttons = PLATFORM_BUTTONS_OK;
    PlatformBoxAnswer defaultAnswer = PLATFORM_ANSWER_NONE;
};

std::mutex scriptLock;
std::deque<PlatformBoxAnswer> answers;
Request last;
} // namespace

// Writes "[caption] text" to standard error in one unbuffered write, adding a newline unless the
// text already ends with one. A line longer than the 8191 characters that fit is cut short and
// loses its newline.
static void report(const char* text, const char* caption) {
    char line[8192];
    int length = snprintf(line, sizeof line, "[%s] %s%s", caption, text,
                          *text && text[strlen(text) - 1] == '\n' ? "" : "\n");
    if (length < 0) return;
    // snprintf returns the length it would have written, so it is cut to what the buffer holds.
    if ((size_t)length >= sizeof line) length = sizeof line - 1;
    ssize_t ignored = write(STDERR_FILENO, line, (size_t)length);
    (void)ignored;
}

PlatformBoxAnswer PlatformHeadless_MessageBox(PlatformWindow*, const PlatformBoxRequest* request) {
    // The report is written before the lock is taken.
    report(request->text, request->caption);
    std::lock_guard<std::mutex> hold(scriptLock);
    last.shown = 1;
    // The texts are copied into the record, so the pointers handed out later do not depend on the
    // caller's strings.
    last.text = request->text;
    last.caption = request->caption;
    last.style = request->style;
    last.buttons = request->buttons;
    last.defaultAnswer = request->defaultAnswer;
    // A queued answer is returned as it is, without checking it against the buttons. Only when the
    // queue is empty is the default taken.
    if (answers.empty()) return request->defaultAnswer;
    PlatformBoxAnswer answer = answers.front();
    answers.pop_front();
    return answer;
}

void Platform_BoxQueueAnswer(PlatformBoxAnswer answer) {
    std::lock_guard<std::mutex> hold(scriptLock);
    answers.push_back(answer);
}

void Platform_BoxReset(void) {
    std::lock_guard<std::mutex> hold(scriptLock);
    answers.clear();
    last = Request();
}

void Platform_BoxLastRequest(PlatformBoxRecord* out) {
    std::lock_guard<std::mutex> hold(scriptLock);
    out->shown = last.shown;
    out->text = last.text.c_str();
    out->caption = last.caption.c_str();
    out->style = last.style;
    out->buttons = last.buttons;
    out->defaultAnswer = last.defaultAnswer;
}
