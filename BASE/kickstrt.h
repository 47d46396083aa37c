// Kickstart: resume files that let a torrent skip hashing its existing data.
//
// For each torrent a small XML file ("<folder><info hash>.kick") records the
// save folder, each file's name, size and modification time, the have set
// (Base64) and the info hash. When the torrent is prepared again and every
// one of those still matches the disk exactly, the saved have set is taken
// over and the content scan is skipped; any mismatch leaves the have set as it
// was and the scan runs. The saved bit field is bounded by the torrent's
// piece count and bits beyond it are cleared.
//
// An engine-wide file ("<folder>manager.kick") lists the torrents with their
// metainfo names, folders and files.
//
// Per-torrent files are built and parsed in one shared document under its
// mutex; the engine-wide file has its own document and mutex.
#pragma once
#include <cstdint>

struct Content;

enum {
    KICKSTART_TORRENT_FILES = 1, // kinds: per-torrent files
    KICKSTART_ENGINE_FILE = 2,   // kinds: the engine-wide file
    KICKSTART_PATH_SIZE = 320,
    KICKSTART_TIME_SLACK = 5, // minutes a file's time may differ
};

struct Kickstart;

// ---- Create and delete -----------------------------------------------------------
// Disabled, auto-delete on, both kinds.
int Kickstart_Create(Kickstart** kickstart);
void Kickstart_Delete(Kickstart** kickstart);

// ---- Configure -----------------------------------------------------------------------
// Normalised as a folder; created (private to the user) when a file is saved.
int Kickstart_SetFolder(Kickstart* kickstart, const char* folder);
int Kickstart_Enable(Kickstart* kickstart, int enabled);
int Kickstart_IsEnabled(Kickstart* kickstart, int* enabled);
int Kickstart_SetKinds(Kickstart* kickstart, int kinds);
// 1: a resume file that was used is deleted unless the torrent is complete.
int Kickstart_SetAutoDelete(Kickstart* kickstart, int on);

// ---- Operate ---------------------------------------------------------------------------
// Writes the torrent's resume file. Callers flush the torrent's data first.
int Kickstart_SaveBase(Kickstart* kickstart, Content* content);
// 1 when the saved have set matched the disk and was taken.
int Kickstart_LoadBase(Kickstart* kickstart, Content* content);
// The save folder recorded in the torrent's resume file.
int Kickstart_LoadOutputPath(Kickstart* kickstart, Content* content, char* buffer, int size);
// Writes the engine-wide file for `count` torrents; active[i] tells whether
// torrent i runs.
int Kickstart_SaveManager(Kickstart* kickstart, Content* const* contents, const int* active,
                          int count);
int Kickstart_Stop(Kickstart* kickstart);

// ---- Query -------------------------------------------------------------------------------
// The resume file's path for a content.
int Kickstart_GetFileName(Kickstart* kickstart, Content* content, char* buffer, int size);
