// Packing a skin folder into a resource container (skin/ffscntnr.h).
//
// Every file of the folder becomes an entry named by its path relative to
// the folder ("/" between folders), stored with "Comp2" when that makes it
// smaller. The container follows a copy of the program file (whose own old
// container, if it carries one, is left out) and ends with a trailer: its
// start, then "FFS!" again; without a program it is a file of its own that
// starts with "FFS!". Entry offsets count from the start of the output file.
//
// Read order: "settings.xml" first, as start-up reads it before anything
// else, then the other files sorted by name, and the manifest last; flag bit
// 0 says so. Flag bit 1 (names without regard to case) is set unless exact
// names are asked for.
//
// Refused, with a message naming the file: an empty file, a file above the
// reader's entry cap, data that starts with "FFC@" but does not shrink (the
// reader would take it for encoded data), two names with the same key, a
// name longer than 319 characters or holding "\" or a line end, anything
// that is not a regular file, and a folder that cannot be read; with settings
// to write, a skin without settings.xml or one they cannot be written into.
#pragma once
#include <string>
#include <vector>

#include "tools/drover-pack/settings_edit.h"

struct PackOptions {
    std::string folder;
    std::string output;
    std::string program; // empty: a bare container
    bool exactNames = false;
    // Written into the skin's settings.xml as packed; the folder stays as it is.
    std::vector<SkinSetting> settings;
};

// ---- Operate ------------------------------------------------------------------------
// 1 when the output was written; 0 with *error saying why.
int Pack_Folder(const PackOptions& options, std::string* error);
