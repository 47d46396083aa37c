// Setting values in a skin's settings document before it is packed, so that
// one skin serves many torrents ("--set User.Torrent=URL").
//
// The edit is textual and bounded to the one element: the XML writer drops
// comments, and a publisher's document is mostly comments. Comments, CDATA
// sections, instructions and declarations are stepped over while looking for
// Application.<Section>.<Name> (names compare without letter case, as the
// reader does). An existing element gets the escaped value as its whole
// content; a missing one is added at the end of its section, and a missing
// section at the end of Application. Every other byte stays as it was. The
// result is read back with the XML reader, and an edit the reader would not
// see as the given value is refused.
#pragma once
#include <string>
#include <vector>

struct SkinSetting {
    std::string section; // "User" or "Option"
    std::string name;    // letters, digits and "_"
    std::string value;   // plain 8-bit text, stored escaped
};

// ---- Parse --------------------------------------------------------------------------
// "Section.Name=VALUE" from the command line; 0 with *error saying why.
// Control bytes in the value are refused (the reader drops line ends and the
// document's encoding has no place for the others), and so is a value or a
// path longer than the program reads.
int SettingsEdit_Parse(const std::string& argument, SkinSetting* setting, std::string* error);

// ---- Operate ------------------------------------------------------------------------
// Applies the settings in order (a later one wins); 0 with *error saying why,
// the document then unchanged.
int SettingsEdit_Apply(std::string* document, const std::vector<SkinSetting>& settings,
                       std::string* error);
