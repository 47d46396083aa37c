/*
 * Answers file and folder choosers without a display, from a script kept under one mutex. Each
 * request first overwrites `last` with its own fields, then takes the front of the answer queue: a
 * path is copied into the caller's buffer, and a queued cancellation or an empty queue means
 * cancelled. Platform_ChooserQueueAnswer fills the queue and Platform_ChooserReset empties it
 * along with the record. Platform_ChooserLastRequest hands out pointers into the record's strings,
 * which stay valid until the next request or reset.
 */
#include "platform/ui_backend.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

// Without a display the person's answers come from a script: a queue of paths
// or cancellations. The last request is kept for whoever drives the script.
namespace {
struct Request {
    PlatformChooserKind kind = PLATFORM_CHOOSER_NONE;
    std::string title, folder, root, fileName, filters, defaultExtension;
    int confirmOverwrite = 0;
    int multiple = 0;
};

std::mutex scriptLock;
// A nullopt entry is a queued cancellation; a string is the path to answer with.
std::deque<std::optional<std::string>> answers;
Request last;
} // namespace

static std::string text(const char* value) {
    return value ? value : "";
}

// `filters` holds `count` pairs of description and pattern, joined as "description|pattern" with
// ';' between pairs: {"Text", "*.txt", "All", "*"} gives "Text|*.txt;All|*". Null filters give an
// empty string.
static std::string joinFilters(const char* const* filters, int count) {
    std::string joined;
    for (int i = 0; filters && i < count; i++) {
        if (i) joined += ';';
        joined += text(filters[2 * i]) + "|" + text(filters[2 * i + 1]);
    }
    return joined;
}

// Takes the next answer for the request just recorded (lock held).
static PlatformChoice answer(char* path, int size) {
    // The buffer is left untouched when cancelled.
    if (answers.empty()) return PLATFORM_CHOICE_CANCELLED;
    std::optional<std::string> next = answers.front();
    answers.pop_front();
    if (!next) return PLATFORM_CHOICE_CANCELLED;
    // The path needs one byte more than its length for the terminator: "/a/b" needs a size of at
    // least 5. When it does not fit, the answer is still used up and the buffer is emptied.
    if (size <= 0 || next->size() + 1 > (size_t)size) {
        if (size > 0) path[0] = 0;
        return PLATFORM_CHOICE_FAILED;
    }
    memcpy(path, next->c_str(), next->size() + 1);
    return PLATFORM_CHOICE_MADE;
}

PlatformChoice PlatformHeadless_ChooseSaveFile(PlatformWindow*, const PlatformSaveRequest* request,
                                               char* path, int size) {
    std::lock_guard<std::mutex> hold(scriptLock);
    // Starting from a fresh Request clears fields left by a folder request, such as root.
    last = Request();
    last.kind = PLATFORM_CHOOSER_SAVE;
    last.title = text(request->title);
    last.folder = text(request->folder);
    last.fileName = text(request->fileName);
    last.filters = joinFilters(request->filters, request->filterCount);
    last.defaultExtension = text(request->defaultExtension);
    last.confirmOverwrite = request->confirmOverwrite;
    last.multiple = request->multiple;
    return answer(path, size);
}

PlatformChoice PlatformHeadless_ChooseFolder(PlatformWindow*, const char* title, const char* root,
                                             const char* initial, char* path, int size) {
    std::lock_guard<std::mutex> hold(scriptLock);
    last = Request();
    last.kind = PLATFORM_CHOOSER_FOLDER;
    last.title = text(title);
    last.root = text(root);
    // The initial folder is recorded in `folder`, with `root` kept separately.
    last.folder = text(initial);
    return answer(path, size);
}

void Platform_ChooserQueueAnswer(const char* path) {
    std::lock_guard<std::mutex> hold(scriptLock);
    if (path)
        answers.emplace_back(std::string(path));
    else
        answers.emplace_back(std::nullopt);
}

void Platform_ChooserReset(void) {
    std::lock_guard<std::mutex> hold(scriptLock);
    answers.clear();
    last = Request();
}

void Platform_ChooserLastRequest(PlatformChooserRecord* out) {
    std::lock_guard<std::mutex> hold(scriptLock);
    out->kind = last.kind;
    out->title = last.title.c_str();
    out->folder = last.folder.c_str();
    out->root = last.root.c_str();
    out->fileName = last.fileName.c_str();
    out->filters = last.filters.c_str();
    out->defaultExtension = last.defaultExtension.c_str();
    out->confirmOverwrite = last.confirmOverwrite;
    out->multiple = last.multiple;
}
