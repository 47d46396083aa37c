// What the parts of drover-pack share: exit statuses and the manifest entry.
#pragma once

enum PackStatus {
    PACK_OK = 0,
    PACK_FAILED = 1, // the work could not be done; a message says why
    PACK_USAGE = 2,  // the command line is wrong
};

// The entry that lists the packed names, one per line: the container itself
// stores only name keys.
const char PACK_MANIFEST_NAME[] = ".drover-pack-names";
