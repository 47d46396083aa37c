// Looking into a program's container with the reader itself
// (skin/ffscntnr.h): listing its entries and writing them back as files.
// Both verify the checksum first. Names come from drover-pack's manifest
// entry; an entry it does not name shows as its key in hex.
#pragma once
#include <string>

// ---- Operate ------------------------------------------------------------------------
// One line per entry on standard output: name, stored size, decoded size and
// method ("Comp2" or "stored"), separated by tabs.
int Inspect_List(const std::string& program, std::string* error);
// Writes every entry below `folder` (made when missing); names that would
// leave it (absolute, "..", empty parts) are refused.
int Inspect_Extract(const std::string& program, const std::string& folder, std::string* error);
