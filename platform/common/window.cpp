// The backend-neutral half of the window family: window records, the owner
// thread, posted work, timers, pending paints and modal loops. A backend only
// makes native windows and turns display events into messages.
//
// Work from other threads goes into one queue guarded by a lock and wakes the
// loop through an eventfd; the loop sleeps in the backend's wait until the
// display, the queue or the next timer needs it, so an idle window costs no
// processor time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/messages.h"
#include "platform/ui_backend.h"

// Keeps window records, tagged with WindowTag, in a set that only the owner thread touches: the
// owner is the thread that installed a backend table, or the thread that made the first window
// when none was installed. Public calls check their arguments on any thread. onOwner then runs the
// work at once on the owner, or queues it and blocks the caller until the owner's loop runs it.
// Each pass of the loop runs queued work, lets the backend pump display events, fires due timers
// and then delivers pending paints. Modal loops nest as a stack of frames that EndModal or
// deleting the window ends. A lost display swaps in the headless table and rebuilds every window
// on it.
static const char WindowTag[] = "platform/window";

namespace {
using Clock = std::chrono::steady_clock;

struct Timer {
    PlatformWindow* window;
    int id;
    int periodMs;
    Clock::time_point due;
};

// One running modal loop; the stack holds the innermost last.
struct ModalFrame {
    PlatformWindow* window;
    bool ended;
    intptr_t result;
};

struct Interface {
    // install writes the owner before it stores the table, so any thread that reads a non-null
    // table also sees the owner.
    std::atomic<const PlatformUIOps*> ops{nullptr}; // the owner is set before it
    std::mutex installLock;
    std::thread::id owner;
    // Made on the first install and kept afterwards: Stop and later installs reuse the same
    // descriptor.
    int wake = -1;
    std::mutex queueLock; // guards `tasks` only
    std::deque<std::function<void()>> tasks;
    // Owner thread only:
    std::set<PlatformWindow*> windows;
    std::vector<Timer> timers;
    std::vector<ModalFrame*> modal;
};

Interface ui;
// Guards the hook and also keeps lines logged from different threads from interleaving.
std::mutex logLock;
PlatformUILogHook logHook = nullptr;
} // namespace

void PlatformUI_SetLogHook(PlatformUILogHook hook) {
    std::lock_guard<std::mutex> hold(logLock);
    logHook = hook;
}

void PlatformUI_Log(const char* format, ...) {
    // A message longer than 1023 bytes is cut short by vsnprintf.
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(logLock);
    if (logHook)
        logHook(line);
    else
        fputs(line, stderr);
}

// Lock held.
static int install(const PlatformUIOps* table) {
    if (ui.wake < 0) {
        // Non-blocking, so the read in runTasks returns at once when nothing has been posted.
        ui.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (ui.wake < 0) {
            PlatformUI_Log("Unable to create the window loop's wake descriptor\n");
            return 0;
        }
    }
    // The installing thread becomes the owner; installing again from another thread moves
    // ownership to that thread.
    ui.owner = std::this_thread::get_id();
    ui.ops = table;
    return 1;
}

int PlatformUI_Install(const PlatformUIOps* table) {
    std::lock_guard<std::mutex> hold(ui.installLock);
    return install(table);
}

const PlatformUIOps* PlatformUI_Ops(void) {
    return ui.ops;
}

int PlatformUI_IsOwner(void) {
    return ui.ops && std::this_thread::get_id() == ui.owner;
}

PlatformUIBackend PlatformUI_Backend(void) {
    return ui.ops ? ui.ops.load()->backend : PLATFORM_UI_NONE;
}

// A program that never started the interface gets the headless backend on
// its first window, owned by the thread that made it.
static const PlatformUIOps* ops(void) {
    // The check is repeated under the lock so that two threads racing to make a first window
    // install only once; the first to take the lock becomes the owner.
    if (!ui.ops) {
        std::lock_guard<std::mutex> hold(ui.installLock);
        if (!ui.ops) install(&PlatformHeadlessOps);
    }
    return ui.ops;
}

static void wakeLoop(void) {
    uint64_t one = 1;
    // Adding to the eventfd counter makes the descriptor readable, which ends the backend's wait;
    // a write refused because the counter is full still leaves it readable.
    ssize_t written = write(ui.wake, &one, sizeof one);
    (void)written;
}

static void queueTask(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> hold(ui.queueLock);
        ui.tasks.push_back(std::move(task));
    }
    // Woken outside the lock, so the loop can take the queue as soon as it wakes.
    wakeLoop();
}

// Returns without waiting for the routine; the first call may install the headless table and make
// this thread the owner.
int PlatformUI_PostTask(void (*routine)(void* argument), void* argument) {
    if (!routine || !ops()) return 0;
    queueTask([routine, argument] { routine(argument); });
    return 1;
}

// Runs the work on the owner thread and waits for it; at once on the owner.
static int onOwner(const std::function<int()>& work) {
    if (!ops()) return 0;
    // Work asked for on the owner runs inline, so the owner never waits on its own queue.
    if (PlatformUI_IsOwner()) return work();
    struct Completion {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        int result = 0;
    } completion;
    // The task captures references to the caller's stack; this is sound only because the caller
    // blocks below until `finished` is set, and it stays blocked until the owner next runs tasks.
    queueTask([&completion, &work] {
        int result = work();
        std::lock_guard<std::mutex> hold(completion.lock);
        completion.result = result;
        completion.finished = true;
        completion.done.notify_all();
    });
    std::unique_lock<std::mutex> hold(completion.lock);
    completion.done.wait(hold, [&completion] { return completion.finished; });
    return completion.result;
}

int PlatformUI_Call(void (*routine)(void* argument), void* argument) {
    if (!routine) return 0;
    return onOwner([routine, argument] {
        routine(argument);
        return 1;
    });
}

int PlatformUI_IsWindow(const PlatformWindow* window) {
    return window && ui.windows.count(const_cast<PlatformWindow*>(window)) != 0;
}

// Checks the handle before anything touches it.
static bool valid(const PlatformWindow* window) {
    return window && window->tag == WindowTag;
}

// ---- Delivery ----------------------------------------------------------------

static bool isInput(PlatformMessageKind kind) {
    // Relies on the input kinds sitting contiguously in the enum, from pointer move to key up.
    return kind >= PLATFORM_MESSAGE_POINTER_MOVE && kind <= PLATFORM_MESSAGE_KEY_UP;
}

static void noteState(PlatformWindow* window, const PlatformMessage* message) {
    switch (message->kind) {
    case PLATFORM_MESSAGE_FOCUS_GAINED:
        window->focused = 1;
        break;
    case PLATFORM_MESSAGE_FOCUS_LOST:
        window->focused = 0;
        break;
    case PLATFORM_MESSAGE_MINIMISED:
        window->minimised = 1;
        break;
    case PLATFORM_MESSAGE_RESTORED:
        window->minimised = 0;
        break;
    case PLATFORM_MESSAGE_MOVED:
        window->x = message->x;
        window->y = message->y;
        break;
    default:
        break;
    }
}

// While a modal loop runs, input goes to its window and to pop-ups (menus),
// which open above it and close at a click elsewhere.
static int takesInput(PlatformWindow* window) {
    return ui.modal.empty() || ui.modal.back()->window == window ||
           window->type == PLATFORM_WINDOW_POPUP;
}

int PlatformUI_Deliver(PlatformWindow* window, const PlatformMessage* message) {
    if (!PlatformUI_IsWindow(window)) return 0;
    // State is noted before filtering and before the procedure, so the procedure already sees the
    // new focus, minimise flag or position.
    noteState(window, message);
    if (isInput(message->kind) && !takesInput(window)) return 0;
    // The answer is the procedure's own; dead windows and filtered input answer 0.
    return window->procedure(window, message, window->context);
}

// ---- The loop -----------------------------------------------------------------

static int runTasks(void) {
    uint64_t count;
    // Reading resets the eventfd counter before the queue is taken, so a post that arrives after
    // the swap makes the descriptor readable again.
    ssize_t got = read(ui.wake, &count, sizeof count);
    (void)got;
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> hold(ui.queueLock);
        // The swap takes all work under the lock and runs it outside, so a task may queue more
        // work, which waits for the next pass, and may call onOwner, which runs inline.
        batch.swap(ui.tasks);
    }
    for (auto& task : batch)
        task();
    return (int)batch.size();
}

// Due timers are listed first and looked up again one by one, because a procedure may set or kill
// timers while a message is delivered, and that can move or remove entries in the vector.
static int runDueTimers(void) {
    Clock::time_point now = Clock::now();
    std::vector<std::pair<PlatformWindow*, int>> due;
    for (const Timer& timer : ui.timers)
        if (timer.due <= now) due.emplace_back(timer.window, timer.id);
    for (const std::pair<PlatformWindow*, int>& entry : due) {
        // Named copies, not structured bindings: those cannot be captured by
        // every compiler the fuzzing build uses.
        PlatformWindow* window = entry.first;
        int id = entry.second;
        auto timer = std::find_if(ui.timers.begin(), ui.timers.end(),
                                  [&](const Timer& t) { return t.window == window && t.id == id; });
        // A timer set during this pass is due after `now`, so it waits for a later pass.
        if (timer == ui.timers.end() || timer->due > now) continue; // killed or reset meanwhile
        // Periods count from when the timer was due, so late wakes do not
        // slow it down; missed periods are dropped, not delivered in a burst.
        timer->due += std::chrono::milliseconds(timer->periodMs);
        // Example: period 100, due at 1000, loop late until 1250; adding one period gives 1100,
        // which is not after 1250, so the next due is 1350 and one message goes out. Woken at
        // 1050, the next due is simply 1100.
        if (timer->due <= now) timer->due = now + std::chrono::milliseconds(timer->periodMs);
        PlatformMessage message = {};
        message.kind = PLATFORM_MESSAGE_TIMER;
        message.id = id;
        PlatformUI_Deliver(window, &message);
    }
    return (int)due.size();
}

static int deliverPaint(PlatformWindow* window) {
    if (!window->paintPending) return 0;
    // Cleared before delivery, so a procedure that invalidates while painting gets another paint
    // on a later pass.
    window->paintPending = 0;
    PlatformMessage message = {};
    message.kind = PLATFORM_MESSAGE_PAINT;
    PlatformUI_Deliver(window, &message);
    return 1;
}

static int deliverPaints(void) {
    // Windows are listed first because a paint procedure may delete windows, which changes the
    // set; each one is checked again before its paint.
    std::vector<PlatformWindow*> pending;
    for (PlatformWindow* window : ui.windows)
        if (window->paintPending) pending.push_back(window);
    int count = 0;
    for (PlatformWindow* window : pending)
        if (PlatformUI_IsWindow(window)) count += deliverPaint(window);
    return count;
}

static int dispatchPending(void) {
    // Posted work runs first, so invalidations and timers it sets take effect in the same pass;
    // paints come last, after every state change.
    int count = runTasks();
    count += ui.ops.load()->pump();
    count += runDueTimers();
    count += deliverPaints();
    return count;
}

// Milliseconds until the loop has work of its own; -1 when only outside
// news can bring any.
static int idleTimeout(void) {
    for (PlatformWindow* window : ui.windows)
        if (window->paintPending) return 0;
    if (ui.timers.empty()) return -1;
    Clock::time_point next = ui.timers.front().due;
    for (const Timer& timer : ui.timers)
        next = std::min(next, timer.due);
    // Example: the next timer is due in 12.4 ms; the cast truncates that to 12 and the timeout is
    // 13. A timer already due gives 0.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    // Round up so a wake never comes a little before the timer is due.
    return wait < 0 ? 0 : (int)wait + 1;
}

int Platform_PumpMessages(void) {
    // Other threads get 0 and nothing runs; the loop belongs to the owner.
    if (!PlatformUI_IsOwner()) return 0;
    return dispatchPending();
}

int PlatformWindow_RunModal(PlatformWindow* window, intptr_t* result) {
    if (!valid(window) || !PlatformUI_IsOwner()) return 0;
    ModalFrame frame = {window, false, 0};
    // The frame lives on this stack; EndModal and PlatformWindow_Delete reach it through the stack
    // until it is erased below.
    ui.modal.push_back(&frame);
    PlatformWindow_Show(window);
    while (!frame.ended) {
        dispatchPending();
        // Checked again so that a loop ended by this pass does not go to sleep in the backend's
        // wait.
        if (frame.ended) break;
        ui.ops.load()->wait(ui.wake, idleTimeout());
    }
    ui.modal.erase(std::find(ui.modal.begin(), ui.modal.end(), &frame));
    if (result) *result = frame.result;
    // Answers 0 when the window was deleted while the loop ran, because Delete clears the frame's
    // window.
    return frame.window != nullptr;
}

int PlatformWindow_EndModal(PlatformWindow* window, intptr_t result) {
    if (!valid(window)) return 0;
    // Callable from any thread: it marks the first frame of this window that has not ended yet,
    // and answers 0 when there is none.
    return onOwner([window, result] {
        for (ModalFrame* frame : ui.modal)
            if (frame->window == window && !frame->ended) {
                frame->ended = true;
                frame->result = result;
                return 1;
            }
        return 0;
    });
}

// ---- Create and delete --------------------------------------------------------

int PlatformWindow_Create(PlatformWindow** out, const PlatformWindowSpec* spec,
                          PlatformWindowProcedure procedure, void* context) {
    if (!out || !spec || !procedure) return 0;
    *out = nullptr;
    // Each side must lie between 1 and 16384.
    if (spec->width <= 0 || spec->height <= 0 || spec->width > 16384 || spec->height > 16384) {
        PlatformUI_Log("Window size %dx%d refused\n", spec->width, spec->height);
        return 0;
    }
    // `spec` and `out` are the caller's pointers; they stay valid because the caller waits for
    // this work.
    return onOwner([=] {
        PlatformWindow* window = new PlatformWindow();
        window->tag = WindowTag;
        window->procedure = procedure;
        window->context = context;
        window->type = spec->type;
        window->owner = spec->owner;
        window->width = spec->width;
        window->height = spec->height;
        int screenWidth = 0, screenHeight = 0;
        ui.ops.load()->screenSize(&screenWidth, &screenHeight);
        // A negative position centres the window: a 1920 wide screen and an 800 wide window give x
        // = (1920 - 800) / 2 = 560.
        window->x = spec->x >= 0 ? spec->x : (screenWidth - spec->width) / 2;
        window->y = spec->y >= 0 ? spec->y : (screenHeight - spec->height) / 2;
        // The record is freed and never enters the set, so `out` stays null.
        if (!ui.ops.load()->create(window, spec)) {
            delete window;
            return 0;
        }
        ui.windows.insert(window);
        *out = window;
        return 1;
    });
}

void PlatformWindow_Delete(PlatformWindow** handle) {
    if (!handle || !valid(*handle)) return;
    PlatformWindow* window = *handle;
    // Runs inline when called from the owner, which is how Stop deletes the remaining windows.
    onOwner([window] {
        if (!PlatformUI_IsWindow(window)) return 0;
        // Timers, modal frames and tray icons lose the window before the backend destroys it; a
        // modal loop on it ends and its RunModal answers 0.
        std::erase_if(ui.timers, [window](const Timer& t) { return t.window == window; });
        for (ModalFrame* frame : ui.modal)
            if (frame->window == window) {
                frame->ended = true;
                frame->window = nullptr;
            }
        PlatformTray_ForgetOwner(window);
        ui.ops.load()->destroy(window);
        ui.windows.erase(window);
        // The tag is cleared before the record is freed.
        window->tag = nullptr;
        delete window;
        return 1;
    });
    *handle = nullptr;
}

void PlatformUI_LoseDisplay(void) {
    for (PlatformWindow* window : ui.windows) {
        // Native windows are abandoned through the old table, then every window is rebuilt on the
        // headless table at its old size, the other fields of the spec left zero, and marked to be
        // painted.
        ui.ops.load()->abandon(window);
        window->native = nullptr;
    }
    ui.ops = &PlatformHeadlessOps;
    for (PlatformWindow* window : ui.windows) {
        PlatformWindowSpec spec = {};
        spec.width = window->width;
        spec.height = window->height;
        PlatformHeadlessOps.create(window, &spec);
        window->paintPending = 1;
    }
    // Tray icons move after the table is swapped, so they pick up the headless table.
    PlatformTray_LoseDisplay();
    PlatformUI_Log("Display connection lost: user interface runs headless\n");
}

void PlatformUI_Stop(void) {
    if (!ui.ops) return;
    onOwner([] {
        // Work still in the queue runs first, so every thread blocked in onOwner gets its answer.
        runTasks(); // nobody waits for ever on work that was queued
        // Iterates over a copy because each delete erases its window from the set.
        std::vector<PlatformWindow*> left(ui.windows.begin(), ui.windows.end());
        for (PlatformWindow* window : left)
            PlatformWindow_Delete(&window);
        if (ui.ops.load()->stop) ui.ops.load()->stop();
        return 1;
    });
    // With no table left, the next call that needs the interface installs the headless table again
    // on its own thread.
    ui.ops = nullptr;
}

int PlatformUI_ScreenSize(int* width, int* height) {
    if (!width || !height) return 0;
    return onOwner([=] { return ops()->screenSize(width, height); });
}

int PlatformUI_ScreenDpi(void) {
    int dpi = onOwner([] { return ops()->screenDpi ? ops()->screenDpi() : 0; });
    // A backend without DPI, or one that answers 0 or less, counts as 96.
    return dpi > 0 ? dpi : 96;
}

int PlatformUI_DefaultScale(void) {
    // 144 DPI and up doubles the scale.
    return PlatformUI_ScreenDpi() >= 144 ? 2 : 1;
}

// ---- Operations carried to the owner ---------------------------------------------

// Runs `work` on the owner for a live window.
static int withWindow(PlatformWindow* window, const std::function<int()>& work) {
    if (!valid(window)) return 0;
    // valid() checks only the tag on the caller's thread; the set is checked again on the owner,
    // because the window may have been deleted in between.
    return onOwner([&] { return PlatformUI_IsWindow(window) ? work() : 0; });
}

int PlatformWindow_SetProcedure(PlatformWindow* window, PlatformWindowProcedure procedure,
                                void* context, PlatformWindowProcedure* previous,
                                void** previousContext) {
    if (!procedure) return 0;
    return withWindow(window, [&] {
        // The previous procedure and context are written only when the window is still live.
        if (previous) *previous = window->procedure;
        if (previousContext) *previousContext = window->context;
        window->procedure = procedure;
        window->context = context;
        return 1;
    });
}

int PlatformWindow_SetTitle(PlatformWindow* window, const char* title) {
    if (!title) return 0;
    return withWindow(window, [&] { return ui.ops.load()->setTitle(window, title); });
}

int PlatformWindow_SetIcon(PlatformWindow* window, const PlatformWindowIcon* icons, int count) {
    if (!icons || count <= 0) return 0;
    // A single bad icon refuses the whole set; each side must be from 1 to 1024.
    for (int i = 0; i < count; i++)
        if (!icons[i].pixels || icons[i].width <= 0 || icons[i].height <= 0 ||
            icons[i].width > 1024 || icons[i].height > 1024)
            return 0;
    return withWindow(window, [&] { return ui.ops.load()->setIcon(window, icons, count); });
}

int PlatformWindow_SetShape(PlatformWindow* window, const PlatformMask* mask) {
    // A null mask is passed on to the backend; a given mask needs a row stride of at least one bit
    // per pixel, rounded up to bytes: width 10 needs 2.
    if (mask && (!mask->bits || mask->width <= 0 || mask->height <= 0 ||
                 mask->stride < (mask->width + 7) / 8))
        return 0;
    return withWindow(window, [&] { return ui.ops.load()->setShape(window, mask); });
}

int PlatformWindow_SetCursor(PlatformWindow* window, PlatformCursor cursor) {
    return withWindow(window, [&] { return ui.ops.load()->setCursor(window, cursor); });
}

static int show(PlatformWindow* window, PlatformShowHow how) {
    return withWindow(window, [&] { return ui.ops.load()->show(window, how); });
}

int PlatformWindow_Show(PlatformWindow* window) {
    return show(window, PLATFORM_SHOW_NORMAL);
}

int PlatformWindow_Hide(PlatformWindow* window) {
    return show(window, PLATFORM_SHOW_HIDE);
}

int PlatformWindow_Minimise(PlatformWindow* window) {
    return show(window, PLATFORM_SHOW_MINIMISED);
}

int PlatformWindow_Restore(PlatformWindow* window) {
    return show(window, PLATFORM_SHOW_RESTORE);
}

int PlatformWindow_Move(PlatformWindow* window, int x, int y) {
    return withWindow(window, [&] { return ui.ops.load()->move(window, x, y); });
}

int PlatformWindow_Resize(PlatformWindow* window, int width, int height) {
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return 0;
    return withWindow(window, [&] { return ui.ops.load()->resize(window, width, height); });
}

int PlatformWindow_Raise(PlatformWindow* window) {
    return withWindow(window, [&] { return ui.ops.load()->raise(window, 0); });
}

int PlatformWindow_Activate(PlatformWindow* window) {
    return withWindow(window, [&] { return ui.ops.load()->raise(window, 1); });
}

int PlatformWindow_BeginMove(PlatformWindow* window) {
    return withWindow(window, [&] { return ui.ops.load()->beginMove(window); });
}

int PlatformWindow_Paint(PlatformWindow* window, const PlatformPixels* picture, int x, int y,
                         int width, int height) {
    // The stride must hold three bytes per pixel.
    if (!picture || !picture->bits || picture->width <= 0 || picture->height <= 0 ||
        picture->stride < 3 * picture->width)
        return 0;
    // Only the part inside both the picture and the window is put.
    return withWindow(window, [&] {
        // Counted before clipping, so PlatformHeadless_PaintCount counts calls, including those
        // that draw nothing.
        window->paints++;
        int left = std::max(x, 0), top = std::max(y, 0);
        // Example: x = -10, width 50, picture 100 wide, window 30 wide; left is 0 and right is
        // min(40, 100, 30) = 30, so 30 columns go to the backend.
        int right = std::min({x + width, picture->width, window->width});
        int bottom = std::min({y + height, picture->height, window->height});
        // A rectangle that clips to nothing succeeds without calling the backend.
        if (right <= left || bottom <= top) return 1;
        return ui.ops.load()->paint(window, picture, left, top, right - left, bottom - top);
    });
}

int PlatformWindow_Invalidate(PlatformWindow* window) {
    if (!valid(window)) return 0;
    if (!PlatformUI_IsOwner()) {
        // No answer needed: a post keeps the caller from waiting on the loop.
        queueTask([window] {
            if (PlatformUI_IsWindow(window)) window->paintPending = 1;
        });
        return 1;
    }
    if (!PlatformUI_IsWindow(window)) return 0;
    window->paintPending = 1;
    return 1;
}

int PlatformWindow_Update(PlatformWindow* window) {
    // Paints at once, but only if a paint is pending; otherwise it answers 0.
    return withWindow(window, [&] { return deliverPaint(window); });
}

int PlatformWindow_SetTimer(PlatformWindow* window, int id, int periodMs) {
    if (id <= 0 || periodMs <= 0) return 0;
    return withWindow(window, [&] {
        // Setting an id that already exists replaces that timer, so ids stay unique per window;
        // the first tick comes one period from now.
        std::erase_if(ui.timers, [&](const Timer& t) { return t.window == window && t.id == id; });
        ui.timers.push_back(
            {window, id, periodMs, Clock::now() + std::chrono::milliseconds(periodMs)});
        return 1;
    });
}

int PlatformWindow_KillTimer(PlatformWindow* window, int id) {
    return withWindow(window, [&] {
        // Answers the number of timers removed, 0 or 1 because SetTimer keeps ids unique.
        return (int)std::erase_if(ui.timers,
                                  [&](const Timer& t) { return t.window == window && t.id == id; });
    });
}

int PlatformWindow_Post(PlatformWindow* window, const PlatformMessage* message) {
    if (!valid(window) || !message || !ops()) return 0;
    // The message is copied into the task, so the caller's message may go away; a window deleted
    // before delivery is skipped by PlatformUI_Deliver.
    PlatformMessage copy = *message;
    queueTask([window, copy] { PlatformUI_Deliver(window, &copy); });
    return 1;
}

int PlatformWindow_PostUser(PlatformWindow* window, intptr_t value1, intptr_t value2) {
    PlatformMessage message = {};
    message.kind = PLATFORM_MESSAGE_USER;
    message.value1 = value1;
    message.value2 = value2;
    return PlatformWindow_Post(window, &message);
}

int PlatformWindow_Send(PlatformWindow* window, const PlatformMessage* message, int* consumed) {
    if (!message) return 0;
    int answer = 0;
    // Delivered synchronously on the owner; the answer says whether the window was live, and
    // `consumed` receives the procedure's answer, 0 when not delivered.
    int sent = withWindow(window, [&] {
        answer = PlatformUI_Deliver(window, message);
        return 1;
    });
    if (consumed) *consumed = answer;
    return sent;
}

// ---- Query ----------------------------------------------------------------------

int PlatformWindow_GetRect(PlatformWindow* window, int* x, int* y, int* width, int* height) {
    return withWindow(window, [&] {
        if (x) *x = window->x;
        if (y) *y = window->y;
        if (width) *width = window->width;
        if (height) *height = window->height;
        return 1;
    });
}

int PlatformWindow_IsVisible(PlatformWindow* window) {
    return withWindow(window, [&] { return window->visible; });
}

int PlatformWindow_IsMinimised(PlatformWindow* window) {
    return withWindow(window, [&] { return window->minimised; });
}

int PlatformWindow_HasFocus(PlatformWindow* window) {
    return withWindow(window, [&] { return window->focused; });
}

int PlatformWindow_PointerPosition(PlatformWindow* window, int* x, int* y) {
    if (!x || !y) return 0;
    return withWindow(window, [&] { return ui.ops.load()->pointerPosition(window, x, y); });
}

int PlatformWindow_CapturePointer(PlatformWindow* window, int on) {
    return withWindow(window, [&] { return ui.ops.load()->capturePointer(window, on); });
}

uintptr_t PlatformWindow_NativeHandle(PlatformWindow* window) {
    uintptr_t handle = 0;
    withWindow(window, [&] {
        handle = ui.ops.load()->nativeHandle(window);
        return 1;
    });
    return handle;
}

int PlatformHeadless_PaintCount(PlatformWindow* window) {
    return withWindow(window, [&] { return window->paints; });
}

void* PlatformWindow_GetContext(PlatformWindow* window) {
    // Reads the context without going to the owner, checking only the tag.
    return valid(window) ? window->context : nullptr;
}

// ---- Message boxes and choosers ---------------------------------------------------

static bool hasButton(PlatformBoxButtons buttons, PlatformBoxAnswer answer) {
    switch (buttons) {
    case PLATFORM_BUTTONS_OK:
        return answer == PLATFORM_ANSWER_OK;
    case PLATFORM_BUTTONS_OK_CANCEL:
        return answer == PLATFORM_ANSWER_OK || answer == PLATFORM_ANSWER_CANCEL;
    case PLATFORM_BUTTONS_YES_NO:
        return answer == PLATFORM_ANSWER_YES || answer == PLATFORM_ANSWER_NO;
    case PLATFORM_BUTTONS_YES_NO_CANCEL:
        return answer == PLATFORM_ANSWER_YES || answer == PLATFORM_ANSWER_NO ||
               answer == PLATFORM_ANSWER_CANCEL;
    }
    return false;
}

static PlatformBoxAnswer firstButton(PlatformBoxButtons buttons) {
    return buttons == PLATFORM_BUTTONS_OK || buttons == PLATFORM_BUTTONS_OK_CANCEL
               ? PLATFORM_ANSWER_OK
               : PLATFORM_ANSWER_YES;
}

// Scripted answers touch no window: they come on the caller's thread, so a
// thread that asks never waits for a window thread that may not be looping.
static bool answersHere(void) {
    const PlatformUIOps* table = ui.ops;
    return !table || table->backend == PLATFORM_UI_BACKEND_HEADLESS;
}

PlatformBoxAnswer Platform_AskBox(PlatformWindow* owner, const char* text, const char* caption,
                                  PlatformBoxStyle style, PlatformBoxButtons buttons,
                                  PlatformBoxAnswer defaultAnswer) {
    // An out-of-range button set becomes OK alone; this relies on the button sets sitting in order
    // in the enum.
    if (buttons < PLATFORM_BUTTONS_OK || buttons > PLATFORM_BUTTONS_YES_NO_CANCEL)
        buttons = PLATFORM_BUTTONS_OK;
    // A default answer that is not among the buttons becomes the first button: YES_NO with a
    // default of OK gives YES.
    if (!hasButton(buttons, defaultAnswer)) defaultAnswer = firstButton(buttons);
    PlatformBoxRequest request = {text ? text : "", caption ? caption : "", style, buttons,
                                  defaultAnswer};
    if (answersHere()) return PlatformHeadless_MessageBox(owner, &request);
    PlatformBoxAnswer answer = PLATFORM_ANSWER_NONE;
    onOwner([&] {
        // A dead or null owner gives an unowned box.
        answer = ui.ops.load()->messageBox(PlatformUI_IsWindow(owner) ? owner : nullptr, &request);
        return 1;
    });
    return answer;
}

void Platform_MessageBox(const char* text, const char* caption, PlatformBoxStyle style) {
    PlatformBoxRequest request = {text ? text : "", caption ? caption : "", style,
                                  PLATFORM_BUTTONS_OK, PLATFORM_ANSWER_OK};
    // Only the owner with a real display shows a native box; any other thread gets the headless
    // answer and never waits for the loop.
    if (PlatformUI_IsOwner() && !answersHere()) {
        ui.ops.load()->messageBox(nullptr, &request);
        return;
    }
    PlatformHeadless_MessageBox(nullptr, &request);
}

PlatformChoice Platform_ChooseSaveFile(PlatformWindow* owner, const PlatformSaveRequest* request,
                                       char* path, int size) {
    // A missing request or buffer fails without asking anyone.
    if (!request || !path || size <= 0) return PLATFORM_CHOICE_FAILED;
    if (answersHere()) return PlatformHeadless_ChooseSaveFile(owner, request, path, size);
    PlatformChoice choice = PLATFORM_CHOICE_FAILED;
    onOwner([&] {
        // As with boxes, an owner that is no longer a live window gives an unowned chooser.
        choice = ui.ops.load()->chooseSaveFile(PlatformUI_IsWindow(owner) ? owner : nullptr,
                                               request, path, size);
        return 1;
    });
    return choice;
}

PlatformChoice Platform_ChooseFolder(PlatformWindow* owner, const char* title, const char* root,
                                     const char* initial, char* path, int size) {
    // Null title, root and initial are passed on unchanged.
    if (!path || size <= 0) return PLATFORM_CHOICE_FAILED;
    if (answersHere())
        return PlatformHeadless_ChooseFolder(owner, title, root, initial, path, size);
    PlatformChoice choice = PLATFORM_CHOICE_FAILED;
    onOwner([&] {
        choice = ui.ops.load()->chooseFolder(PlatformUI_IsWindow(owner) ? owner : nullptr, title,
                                             root, initial, path, size);
        return 1;
    });
    return choice;
}
