// Processor time of a skin window on an X server of its own: first while
// nothing changes (the refresh timer keeps ticking), then while a progress
// bar moves and a Rate animation runs. Figures are percent of one core over
// the phase's wall time, from getrusage of this process (the X server's own
// work is not counted). Goals: at most 1 % idle, at most 5 % animating.
//
//   bench_skin_window [seconds per phase, default 20] [scale 1 or 2, default 2]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/process.h"
#include "runtime/vela-core.h"
#include "tests/skin/skin_window_scene.h"
#include "tests/support/xserver.h"

using Clock = std::chrono::steady_clock;

namespace {

enum { PhaseTimer = 1 };

// The window's own procedure: what the dialog passes on ends a phase.
int endPhase(PlatformWindow* window, const PlatformMessage* message, void*) {
    if (message->kind == PLATFORM_MESSAGE_TIMER && message->id == PhaseTimer) {
        PlatformWindow_KillTimer(window, PhaseTimer);
        PlatformWindow_EndModal(window, 0);
    }
    return 1;
}

double processorSeconds() {
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
           (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Runs the window's own loop for the phase; percent of one core it took.
double loadOver(PlatformWindow* window, double seconds) {
    double cpuStart = processorSeconds();
    Clock::time_point start = Clock::now();
    PlatformWindow_SetTimer(window, PhaseTimer, (int)(seconds * 1000));
    PlatformWindow_RunModal(window, nullptr);
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return 100 * (processorSeconds() - cpuStart) / wall;
}

// The bar sweeps 0 to 100 % every 10 seconds, as a download would fill it.
void moveBar(BDialog* dialog, void*) {
    void* bar = nullptr;
    if (BDialog_GetControl(dialog, skinscene::ProgressNumber, nullptr, &bar)) {
        double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
        BProgress_SetValue((BProgress*)bar, (double)((long long)(now * 10) % 100));
    }
}

void report(const char* phase, double percent, double goal) {
    printf("%-10s %6.2f %% of one core (goal <= %.0f %%): %s\n", phase, percent, goal,
           percent <= goal ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 20;
    int scale = argc > 2 ? atoi(argv[2]) : 2;
    if (!(seconds > 0) || (scale != 1 && scale != 2)) {
        fprintf(stderr, "usage: bench_skin_window [seconds > 0] [scale 1 or 2]\n");
        return 2;
    }
    Platform_SetArgs(argc, argv);
    Core_Init("bench_skin_window.log", 0);
    Memory_Init(2147483647, 0);
    gui::XServer server;
    if (!server.start(true)) {
        fprintf(stderr, "no X server: %s\n", server.error().c_str());
        return 1;
    }
    if (!PlatformUI_Start(PLATFORM_UI_X11, server.display().c_str())) {
        fprintf(stderr, "cannot open %s\n", server.display().c_str());
        return 1;
    }
    PlatformFont_UseEngine(PLATFORM_FONT_BOXES);
    PlatformWindowSpec spec = {};
    spec.title = "Skin window bench";
    spec.x = spec.y = -1;
    spec.width = spec.height = 20;
    PlatformWindow* window = nullptr;
    BDialog* dialog = nullptr;
    PlatformWindow_Create(&window, &spec, endPhase, nullptr);
    BDialog_Create(&dialog);
    BDialog_Bind(dialog, window);
    skinscene::Controls controls = skinscene::build(dialog, scale);
    BDialog_Shape(dialog);
    PlatformWindow_Show(window);
    PlatformWindow_Activate(window);
    loadOver(window, 1); // settle: mapping, focus, first paints

    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("skin window %d x %d at scale %d, refresh every %d ms, %.0f s a phase\n",
           skinscene::Width * scale, skinscene::Height * scale, scale, BDialog_GetRefresh(dialog),
           seconds);
    report("idle", loadOver(window, seconds), 1);
    BAnim_SetRate(controls.Anim, 1);
    BAnim_SetMode(controls.Anim, BANIM_RATE);
    BDialog_SetPrepaint(dialog, moveBar, nullptr);
    report("animating", loadOver(window, seconds), 5);

    BDialog_Delete(&dialog);
    PlatformWindow_Delete(&window);
    PlatformUI_Stop();
    server.stop();
    return 0;
}
