/*
 * Holds the help text of the tool and of each sub-command as raw string literals, and prints the
 * one asked for on stdout, along with a version line built from the manager's macros.
 * Usage_PrintHelp picks a text by comparing the command name. No state is shared, so the calls may
 * come in any order.
 */
#include "tools/tarn/usage.h"

#include <cstdio>
#include <cstring>

#include "BASE/manager.h"

namespace {

// This is a raw string literal, so it prints exactly as laid out, including the newline before the
// closing delimiter. The exit statuses listed match TarnStatus in status.h.
const char ToolHelp[] = R"(Usage: tarn COMMAND [OPTION]...
Download, make and describe torrents with the Tarn Core engine.

Commands:
  get SOURCE -o DIR      download a torrent's content into DIR
  make PATH -o FILE      make a torrent of a file or folder
  info FILE              describe a torrent

Options:
  -h, --help             show this help and exit
      --version          show the version and exit

Run 'tarn COMMAND --help' for the options of a command.

Exit status: 0 success, 1 failure (with a message), 2 bad usage,
130 interrupted (Ctrl-C), 143 terminated (SIGTERM).
)";

// The stderr behaviour described here matches progress.h: the line is redrawn in place on a
// terminal, and plain lines are printed at a slower pace elsewhere.
const char GetHelp[] = R"(Usage: tarn get SOURCE -o DIR [OPTION]...
Download the content of a torrent into DIR. SOURCE is a torrent file or an
http:// URL of one. Data already in DIR is checked first, so an interrupted
download resumes and a complete one ends at once.

Options:
  -o, --output DIR       folder to save into (made when missing)
      --peer HOST:PORT   also try this peer (A.B.C.D or localhost); repeatable
      --port N           listen for peers on port N (1-65535); default: any
      --bind ADDRESS     listen on this IPv4 address only; default: all
      --seed             keep seeding after completion until interrupted
      --no-reliable      do not use the torrent's HTTP sources
      --no-peer          do not use BitTorrent peers
      --up KBPS          upload limit in KiB/s (0: none)
      --down KBPS        download limit in KiB/s (0: none)
      --allow-local      allow several peers on one address (needed on loopback)
      --upload-slots N   peers served at once, besides one chosen at random
                         (1-1000); default: 8
      --encryption MODE  peer connections: prefer (default: encrypted handshake,
                         the peer chooses RC4 or plain, else plain), require
                         (RC4 only, both ways) or off (plain handshake only)
      --log DIR          write the engine's diagnostics to DIR/debug.log
  -h, --help             show this help and exit

On stderr: a first line naming the torrent and the port it listens on, then
the progress (in place on a terminal, a line every few seconds otherwise) and
a summary. Ctrl-C or SIGTERM stops cleanly: data is flushed and the trackers
hear "stopped".

Exit status: 0 complete and verified, 1 failure (with a message), 2 bad usage,
130 interrupted (Ctrl-C), 143 terminated (SIGTERM).
)";

// The piece-size bounds are the powers of two 2^14 and 2^24.
const char MakeHelp[] = R"(Usage: tarn make PATH -o FILE.torrent [OPTION]...
Make a torrent of a file or a folder (its files in sorted order) and print
its info hash.

Options:
  -o, --output FILE      torrent file to write
      --tracker URL      announce URL; repeat for more trackers
      --reliable URL     HTTP source holding the same files; repeatable
      --web-seed URL     web seed ("url-list") for other programs too: a folder
                         URL (ending in "/") or, for one file, the file's URL;
                         http:// only; repeatable
      --piece-size BYTES piece size, a power of two from 16384 to 16777216;
                         default: chosen for 1200-2400 pieces
  -h, --help             show this help and exit

Exit status: 0 success, 1 failure (with a message), 2 bad usage.
)";

// Only statuses 0, 1 and 2 are listed here, unlike get, since info names no interruption statuses.
const char InfoHelp[] = R"(Usage: tarn info FILE.torrent
Show a torrent's name, info hash, size, files, piece size and count,
trackers and HTTP sources.

Options:
  -h, --help             show this help and exit

Exit status: 0 success, 1 unreadable torrent (with a message), 2 bad usage.
)";

} // namespace

// Null, or any name other than get, make or info, falls back to the tool's help. Each test checks
// for null first because strcmp must not be given a null pointer. The three ifs are separate, but
// the names differ, so at most one matches.
void Usage_PrintHelp(const char* command) {
    const char* text = ToolHelp;
    if (command && strcmp(command, "get") == 0) text = GetHelp;
    if (command && strcmp(command, "make") == 0) text = MakeHelp;
    if (command && strcmp(command, "info") == 0) text = InfoHelp;
    fputs(text, stdout);
}

// MANAGER_VERSION is printed twice, once as the tool's version and once beside the product and
// stage. The %s conversions require all three macros to expand to C strings.
void Usage_PrintVersion(void) {
    printf("tarn %s (%s %s %s)\n", MANAGER_VERSION, MANAGER_PRODUCT, MANAGER_VERSION,
           MANAGER_STAGE);
}
