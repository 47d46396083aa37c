// Traffic-shape rules from the skin document.
//
// The element Application.TrafficShape holds the shaper's switches and its
// rule sets (trees of rules with rates, a time window and a direction);
// Application.TrafficShape.Objects binds rules to the traffic of a torrent,
// recognised by the file name of its metainfo source: one rule for the
// BitTorrent peers and one rule per HTTP source. The rules go into the
// torrent's own shaper, which the configuration creates.
//
// The set-up thread calls ShapeRules_Load once, after the torrent is loaded
// and before it starts. The configuration and the bindings are each applied
// under the shaper's lock, so engine threads see either the old or the new
// rules. Missing or malformed parts are logged and skipped; they never stop
// the program.
#pragma once

struct Base;
struct Manager;
struct Skin;
struct XML;

// Reads "settings.xml" through the skin and applies its rules to the
// torrent; 0 when the document has no rules or cannot be read.
int ShapeRules_Load(Skin* skin, Manager* manager, Base* base);
// Creates the torrent's shaper, applies the configuration found at
// `configPath` (0 when there is none) and then the bindings under
// `bindingsPath` (0 when the torrent has no source name).
int ShapeRules_Configure(Base* base, XML* document, const char* configPath,
                         const char* bindingsPath);
