// Piece rarity: how many sources have each piece, with the pieces kept in
// order of that count so that the rarest wanted piece is found without a walk
// over the whole torrent.
//
// The pieces sit in one array sorted by a key: the source count (capped), or
// "out" for pieces we have or do not want. Each key owns a run of the array
// (a bucket), so a count that moves by one moves its piece by one swap at a
// bucket's edge. Sources are added and removed as peers send their fields
// and haves and as they leave; pieces that become ours are moved out lazily,
// when a search meets them, and every change to the set of wanted pieces or
// a lost piece rebuilds the order (both are rare).
//
// Single-threaded: the piece picker owns it on the engine thread.
#pragma once
#include <cstdint>

struct BitField;
struct PieceRarity;

// Counts from 1 to this take part in the search; above it they tie.
const int RARITY_MAX_COUNT = 250;

// ---- Create and delete ----------------------------------------------------------

int PieceRarity_Create(PieceRarity** rarity);
void PieceRarity_Destroy(PieceRarity** rarity);

// ---- Configure -------------------------------------------------------------------

// Sets the piece count; a new count forgets every source.
int PieceRarity_SetPieceCount(PieceRarity* rarity, int count);

// ---- Operate ---------------------------------------------------------------------

// Adds (delta 1) or removes (delta -1) a source of every piece set in
// `field`; 0 when the field's size is not the piece count.
int PieceRarity_AddField(PieceRarity* rarity, const BitField* field, int delta);
// Adds or removes a source of one piece; 0 for an index outside.
int PieceRarity_AddPiece(PieceRarity* rarity, int index, int delta);
// Brings the order up to date with the pieces we have and want: pieces newly
// had are left for the search to move out, anything else rebuilds.
int PieceRarity_Sync(PieceRarity* rarity, const BitField* have, const BitField* wanted);

// Finds the rarest piece (counts 1 to RARITY_MAX_COUNT, fewest first) that
// `accept(context, index)` takes, starting each bucket at a point chosen by
// `random` so that ties are broken at random. -1 when none qualifies.
int PieceRarity_FindRarest(PieceRarity* rarity, const BitField* have, uint32_t random,
                           int (*accept)(void* context, int index), void* context);

// ---- Query -----------------------------------------------------------------------

int PieceRarity_GetCount(const PieceRarity* rarity, int index, int* sources);
int PieceRarity_GetPieceCount(const PieceRarity* rarity, int* count);
