/*
 * Formats sizes, rates and durations for people and draws a progress line on stderr.
 * Progress_FormatLine builds the line from ProgressFigures with the other formatters.
 * Progress_Show redraws it at most once per interval, using the ProgressLine state set up by
 * Progress_Init. On a terminal it redraws in place after a carriage return; otherwise it prints
 * whole lines. Progress_Finish ends a line drawn in place with a newline.
 */
#include "tools/tarn/progress.h"

#include <cmath>
#include <cstdio>

namespace {

const double TerminalInterval = 0.5; // seconds between redraws in place
const double PlainInterval = 5.0;    // seconds between plain lines

std::string formatted(const char* format, double value, const char* unit) {
    char text[64];
    snprintf(text, sizeof text, format, value, unit);
    return text;
}

} // namespace

std::string Progress_FormatSize(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    // NaN fails the comparison too, so both negative values and NaN become 0.
    if (!(bytes >= 0)) bytes = 0;
    int unit = 0;
    // 1536 becomes 1.5 KiB. Values beyond TiB stay in TiB with a larger number.
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        unit++;
    }
    return unit == 0 ? formatted("%.0f %s", bytes, units[0])
                     : formatted("%.1f %s", bytes, units[unit]);
}

std::string Progress_FormatRate(double bytesPerSecond) {
    return Progress_FormatSize(bytesPerSecond) + "/s";
}

std::string Progress_FormatDuration(double seconds) {
    // Negative, non-finite or over 99-day values print "--:--". Otherwise the time is rounded to
    // whole seconds: 3725 gives "1:02:05" and 125 gives "2:05".
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 99 * 86400.0) return "--:--";
    long long whole = (long long)(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                 whole % 60);
    else
        snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

std::string Progress_FormatLine(const ProgressFigures& f) {
    // A zero total counts as done, so it shows 100.0%.
    double done = f.total > 0 ? 100.0 * (double)(f.total - f.left) / (double)f.total : 100.0;
    // Never show 100% before the last byte is in.
    if (f.left > 0 && done > 99.9) done = 99.9;
    char percent[16];
    snprintf(percent, sizeof percent, "%5.1f%%", done);
    std::string line = percent;
    line += "  " + Progress_FormatSize((double)(f.total - f.left)) + " of " +
            Progress_FormatSize((double)f.total);
    line += "  down " + Progress_FormatRate(f.downRate) + "  up " + Progress_FormatRate(f.upRate);
    line += "  peers " + std::to_string(f.peers) + "  sources " + std::to_string(f.sources);
    if (f.complete)
        line += f.seeding ? "  seeding" : "  complete";
    else
        line += "  left " +
                Progress_FormatDuration(f.downRate > 0 ? (double)f.left / f.downRate : -1.0);
    return line;
}

std::string Progress_FormatSummary(int64_t bytes, double seconds) {
    std::string text = Progress_FormatSize((double)bytes) + " in ";
    char time[32];
    snprintf(time, sizeof time, "%.1f s", seconds);
    text += time;
    if (seconds > 0) text += ", average " + Progress_FormatRate((double)bytes / seconds);
    return text;
}

void Progress_Init(ProgressLine* line, int terminal) {
    line->terminal = terminal;
    line->interval = terminal ? TerminalInterval : PlainInterval;
    line->lastShown = -1;
    line->lastLength = 0;
}

void Progress_Show(ProgressLine* line, const ProgressFigures& figures, double now, int force) {
    // lastShown of -1 means nothing has been drawn yet, so the first call always draws.
    if (!force && line->lastShown >= 0 && now - line->lastShown < line->interval) return;
    line->lastShown = now;
    std::string text = Progress_FormatLine(figures);
    if (!line->terminal) {
        fprintf(stderr, "%s\n", text.c_str());
        return;
    }
    size_t length = text.size();
    // Pads with spaces over what a longer previous line left on screen: after 80 characters, a
    // 75-character line gets 5 spaces.
    if (length < line->lastLength) text.append(line->lastLength - length, ' ');
    // Keeps the unpadded length, so padding is added only while a line is still shorter than the
    // one before it.
    line->lastLength = length;
    fprintf(stderr, "\r%s", text.c_str());
    fflush(stderr);
}

void Progress_Finish(ProgressLine* line) {
    if (line->terminal && line->lastLength > 0) fprintf(stderr, "\n");
    line->lastLength = 0;
}
