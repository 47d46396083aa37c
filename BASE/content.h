// Content: the descriptor of one torrent.
//
// It loads the metainfo, interprets its keys (trackers, reliable sources,
// piece geometry and hashes, the private and closed switches), computes the
// info hash from the raw bytes of the "info" dictionary, lays the pieces over
// the torrent's files through its file list, keeps the have and wanted piece
// sets and the byte counts, verifies pieces with SHA-1 and scans the data
// that already exists on disk.
//
// A torrent made for version 2 of the protocol only (no "pieces") is refused
// with a message that says so; a hybrid one is read by its version 1 keys.
//
// Everything in a metainfo file is outside input and bounded: the file size,
// the piece length (1 byte to 64 MiB), the file lengths and their sum, the
// "pieces" length against the piece count, every path component (see the
// file list). Offsets are 64-bit throughout.
//
// A piece counts as present only once its bytes are on disk: a verified
// piece's cached blocks are written out before it joins the have set, and a
// resume file is written only after all data is flushed and synced.
//
// The owner (the torrent object) gives the content the engine's storage and
// block cache, the resume store and its stop event, which cancels a scan or
// a pre-allocation. A content is used by its owner's threads one at a time.
#pragma once
#include <cstdint>

#include "runtime/vela-str.h"

struct Base;
struct BitField;
struct Cache;
struct Event;
struct FileList;
struct Kickstart;
struct MetaFile;
struct Storage;
struct URLList;
struct Verifier;

// How a piece handed to the verifier turned out.
enum ContentPieceResult {
    CONTENT_PIECE_CORRUPT = -1,  // the data did not match its hash
    CONTENT_PIECE_DISCARDED = 0, // it matched but could not be counted (not on disk)
    CONTENT_PIECE_VERIFIED = 1,  // it joined the have set (or was there already)
};

// Called on the owner's thread for each settled piece, with the part and the
// connection serial given at submission.
typedef void (*ContentVerified)(void* context, int index, int result, int kind, uint64_t serial);

enum ContentSourceKind {
    CONTENT_SOURCE_FILE = 1,
    CONTENT_SOURCE_FOLDER = 2,
    CONTENT_SOURCE_URL = 3,
};

enum {
    CONTENT_TEXT_SIZE = 320,
    CONTENT_DEFAULT_PIECE_LENGTH = 262144,
    CONTENT_MAX_PIECE_LENGTH = 64 * 1024 * 1024,
    CONTENT_MIN_PIECE_LENGTH = 16,
    CONTENT_MAX_PIECES = 131072 * 8, // a bit field of the longest message peers accept
    CONTENT_DEFAULT_SLICE = 16384,
    CONTENT_MIN_SLICE = 4096,
    CONTENT_MAX_SLICE = 131072,
    CONTENT_HASH_SIZE = 20,
};

struct Content;

// How a reliable source's URL leads to a file; the counter of each entry of
// the reliable-source list holds it.
enum ContentReliableRule {
    CONTENT_RELIABLE_APPEND_PATH = 0, // the URL followed by the file's path
    CONTENT_RELIABLE_NAMED = 1,       // a web seed: URL + name (+ "/" + path for multi-file)
    CONTENT_RELIABLE_FILE = 2,        // a single-file web seed naming the file itself
};

typedef void (*ContentStatusCallback)(Content* content, void* context, int count, const char* text);

// ---- Create and delete ----------------------------------------------------------
int Content_Create(Content** content);
// Closes the files (saving the resume file when that is due), then frees.
void Content_Delete(Content** content);

// ---- Configure ------------------------------------------------------------------------
// The owning torrent; set once.
int Content_SetParent(Content* content, Base* parent);
// The engine's storage and block cache (the cache may be null); set once.
int Content_SetStorage(Content* content, Storage* storage, Cache* cache);
// The resume store (may be null: no resume files).
int Content_SetKickstart(Content* content, Kickstart* kickstart);
// Cancels scans and pre-allocation when signalled (may be null).
int Content_SetStopEvent(Content* content, Event* stop);
int Content_SetStatusCallback(Content* content, ContentStatusCallback callback, void* context);
int Content_SetEcho(Content* content, int echo);
int Content_SetSource(Content* content, int kind, const char* source);
// The User-Agent header and the proxy used when the source is a URL (empty: none).
int Content_SetHttpOptions(Content* content, const char* userAgent, const char* proxyUrl);
int Content_GetSource(Content* content, int* kind, char* buffer, int size);
int Content_SetSliceSize(Content* content, int size);
// Normalised as a folder ("/" at the end).
int Content_SetSaveFolder(Content* content, const char* folder);
int Content_GetSaveFolder(Content* content, char* buffer, int size);
// Single-file content: the name to save under, a relative path.
int Content_SetFileName(Content* content, const char* name);
int Content_GetFileName(Content* content, char* buffer, int size);

// ---- Operate ------------------------------------------------------------------------------
// Fetches and interprets the metainfo and lays the content over its files.
int Content_Load(Content* content);
// The same for metainfo bytes in memory; the source is not used, so a
// multi-file torrent without a name of its own is refused.
int Content_LoadBuffer(Content* content, const void* bytes, int64_t length);
// Opens or creates the files and establishes the have set: from the resume
// file when it still matches, else by scanning (with `scan`) existing data.
int Content_Prepare(Content* content, int scan);
// Hashes every wanted piece on disk; the have set becomes the pieces that match.
int Content_Scan(Content* content);
// 0 when the piece's data matches its hash, 1 when it does not or cannot be read.
int Content_VerifyPiece(Content* content, int index);
// Verifies a piece and, when it matches and its bytes are on disk, adds it to
// the have set (1). `failed` is 1 when the data did not match.
int Content_AuthenticatePiece(Content* content, int index, int* failed);
// The hashing thread that checks finished pieces (null: they are hashed on
// the calling thread when submitted).
int Content_SetVerifier(Content* content, Verifier* verifier);
// Hands a finished piece over for checking; its outcome comes from a later
// Content_CollectVerified. The piece stays in the verifying set until then,
// so nobody asks for it again meanwhile.
int Content_SubmitPiece(Content* content, int index, int kind, uint64_t serial);
// Settles the outcomes that are ready: matching pieces join the have set,
// then `verified` hears of each.
int Content_CollectVerified(Content* content, ContentVerified verified, void* context);
// Waits for every submitted piece, then settles them all.
int Content_FinishVerifying(Content* content, ContentVerified verified, void* context);
// 1 while a submitted piece is not settled yet.
int Content_IsVerifying(Content* content);
int Content_ReadBlock(Content* content, void* buffer, int index, int offset, int length);
int Content_WriteBlock(Content* content, const void* buffer, int index, int offset, int length);
// Formats a status message, counts it, echoes it and passes it to the callback.
int Content_MessageList(Content* content, const char* format, const FormatArg* args, int count);
template <typename... Values>
inline int Content_Message(Content* content, const char* format, const Values&... values) {
    const FormatArg args[sizeof...(Values) + 1] = {FormatArg_Make(values)..., FormatArg{}};
    return Content_MessageList(content, format, args, (int)sizeof...(Values));
}

// ---- Query ----------------------------------------------------------------------------------
int Content_GetPieceSize(Content* content, int index, int* size);
int Content_GetSliceSize(Content* content, int* size);
int Content_GetPieceLength(Content* content, int* length);
int Content_GetPieceCount(Content* content, int* count);
// 0 for a buffer below 20 bytes.
int Content_GetInfoHash(Content* content, void* buffer, int size);
int Content_GetMungeMask(Content* content, void* buffer, int size);
int Content_GetInfoHashText(Content* content, char* buffer, int size);
int Content_GetName(Content* content, char* buffer, int size);
int Content_GetStatus(Content* content, char* buffer, int size, int* count);
int Content_GetTrackers(Content* content, URLList** list);
int Content_GetReliables(Content* content, URLList** list);
int Content_GetFirstReliable(Content* content, char* buffer, int size);
// 1 when the torrent lists its files ("files"), even if only one.
int Content_IsMultiFile(Content* content);
int Content_GetMetaFile(Content* content, MetaFile** document);
int Content_GetFileList(Content* content, FileList** list);
int Content_GetHave(Content* content, BitField** have);
int Content_GetWanted(Content* content, BitField** wanted);
// Pieces submitted for checking and not settled yet.
int Content_GetVerifying(Content* content, BitField** verifying);
// Bytes of the user's files (pad files left out) still missing and not wanted.
int Content_GetLeft(Content* content, int64_t* left);
int Content_GetSkipped(Content* content, int64_t* skipped);
int Content_GetFailures(Content* content, int* failures);
int Content_GetScanPosition(Content* content, int* position);
int Content_GetFileCount(Content* content, int* count);
// The bytes of the user's files, pad files left out (the file list's total
// is the content's whole length).
int Content_GetTotalLength(Content* content, int64_t* length);
int Content_GetCreationDate(Content* content, int64_t* seconds);
int Content_IsClosed(Content* content, int* closed);
int Content_IsPrivate(Content* content, int* isPrivate);
// Recounts bytes left and skipped from the have and wanted sets.
int Content_Recount(Content* content);
