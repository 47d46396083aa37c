// The progress line of a download and its closing summary.
//
// The figures are gathered by the caller; this module only turns them into
// text: sizes and rates with binary units, the time left from the current
// download rate. On a terminal the line is redrawn in place (carriage return,
// padded over the previous one); elsewhere plain lines are printed at a
// slower pace so that logs stay short.
#pragma once
#include <cstdint>
#include <string>

struct ProgressFigures {
    int64_t total;   // bytes of the content
    int64_t left;    // bytes still missing
    double downRate; // bytes per second, current
    double upRate;   // bytes per second, current
    int peers;       // peer connections
    int sources;     // HTTP sources in use
    int complete;    // every piece present
    int seeding;     // complete and staying to serve others
};

struct ProgressLine {
    int terminal;      // redraw in place
    double interval;   // seconds between two lines
    double lastShown;  // clock of the last line, negative before the first
    size_t lastLength; // length of the line on screen, for padding
};

// ---- Text ---------------------------------------------------------------------------
// "1.5 MiB", "512 B"...
std::string Progress_FormatSize(double bytes);
// "12.3 MiB/s"
std::string Progress_FormatRate(double bytesPerSecond);
// "1:02:03", "4:05", "--:--" when unknown.
std::string Progress_FormatDuration(double seconds);
std::string Progress_FormatLine(const ProgressFigures& figures);
// "256.0 MiB in 5.8 s, average 44.1 MiB/s"
std::string Progress_FormatSummary(int64_t bytes, double seconds);

// ---- Output -------------------------------------------------------------------------
void Progress_Init(ProgressLine* line, int terminal);
// Shows the figures when the interval has passed (or `force`).
void Progress_Show(ProgressLine* line, const ProgressFigures& figures, double now, int force);
// Ends the line in place so that the next message starts on its own line.
void Progress_Finish(ProgressLine* line);
