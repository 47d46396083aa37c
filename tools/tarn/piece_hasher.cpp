/*
 * Gathers the files of a torrent to be made and computes the SHA-1 of each piece. Hasher_Collect
 * resolves the path to an absolute, normalised one and names the content after its last component.
 * It fills SourceContent with the single file or, through collectFolder and addFile, with the
 * sorted regular files of a folder; addFile also applies the naming and file-count limits and sums
 * the total. Hasher_HashPieces reads the files in that order, in 1 MiB chunks through hashFile,
 * into a PieceStream. The stream fills a piece buffer and finishes each piece on a Verifier thread
 * or on the calling thread. Each piece's 20-byte slot is reserved in order and filled by index, so
 * the result does not depend on which thread finishes first.
 */
#include "tools/tarn/piece_hasher.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "BASE/verifier.h"
#include "runtime/sha1.h"
#include "runtime/thread.h"
#include "runtime/vela-core.h"

namespace fs = std::filesystem;

namespace {

const size_t ReadChunk = 1 << 20;
const int64_t HASHER_QUEUE_BYTES = 32 * 1024 * 1024; // pieces waiting for a hashing thread

// A name our own reader would refuse as a path component.
int unusableComponent(const std::string& component) {
    return component.empty() || component == "." || component == ".." ||
           component.find('\\') != std::string::npos || component.find('\0') != std::string::npos;
}

// False when b is empty or does not exist, so nothing is excluded before the torrent has been
// written once.
int sameFile(const fs::path& a, const std::string& b) {
    std::error_code failure;
    return !b.empty() && fs::exists(b, failure) && fs::equivalent(a, b, failure);
}

int addFile(const fs::path& disk, std::vector<std::string> components, SourceContent* content,
            std::string* error) {
    for (const std::string& component : components) {
        if (unusableComponent(component)) {
            *error = "cannot put '" + disk.string() + "' into a torrent: its name has a '\\'";
            return 0;
        }
    }
    // Checked before the push, so a content never holds more than HASHER_MAX_FILES files.
    if (content->files.size() >= HASHER_MAX_FILES) {
        *error = "too many files (at most " + std::to_string(HASHER_MAX_FILES) + ")";
        return 0;
    }
    std::error_code failure;
    // The size is taken at collection time; hashing later requires exactly this many bytes from
    // the file.
    uintmax_t length = fs::file_size(disk, failure);
    if (failure) {
        *error = "cannot read '" + disk.string() + "': " + failure.message();
        return 0;
    }
    content->files.push_back({disk.string(), std::move(components), (int64_t)length});
    content->total += (int64_t)length;
    return 1;
}

int collectFolder(const fs::path& root, const std::string& exclude, SourceContent* content,
                  std::string* error) {
    std::error_code failure;
    std::vector<fs::path> found;
    // Without follow_directory_symlink the walk does not descend into linked folders.
    fs::recursive_directory_iterator walk(root, fs::directory_options::none, failure);
    for (; !failure && walk != fs::recursive_directory_iterator(); walk.increment(failure)) {
        const fs::directory_entry& entry = *walk;
        std::error_code kind;
        // is_symlink tests the entry itself, so links to regular files are skipped as well, not
        // only links to folders.
        if (entry.is_symlink(kind) || !entry.is_regular_file(kind)) continue;
        if (sameFile(entry.path(), exclude)) continue;
        found.push_back(entry.path().lexically_relative(root));
        // The walk stops at HASHER_MAX_FILES + 1 entries, which is enough for addFile to report
        // the limit without walking the whole tree.
        if (found.size() > HASHER_MAX_FILES) break;
    }
    if (failure) {
        *error = "cannot read the folder '" + root.string() + "': " + failure.message();
        return 0;
    }
    // Sorted by their lists of components, as the torrent names them.
    std::vector<std::pair<std::vector<std::string>, fs::path>> files;
    for (const fs::path& relative : found) {
        std::vector<std::string> components;
        for (const fs::path& part : relative)
            components.push_back(part.string());
        files.push_back({std::move(components), relative});
    }
    // Pairs compare their component lists first, byte by byte. So "a/z" (["a","z"]) sorts before
    // "a.b" (["a.b"]), because "a" is a prefix of "a.b". Whole-path order would reverse them,
    // since '.' comes before '/'.
    std::sort(files.begin(), files.end());
    for (auto& [components, relative] : files)
        if (!addFile(root / relative, components, content, error)) return 0;
    return 1;
}

} // namespace

int Hasher_Collect(const std::string& path, const std::string& exclude, SourceContent* content,
                   std::string* error) {
    *content = SourceContent{};
    std::error_code failure;
    // Normalising "dir/" leaves a trailing separator and an empty filename; parent_path then drops
    // it, so the content is named "dir".
    fs::path absolute = fs::absolute(path, failure).lexically_normal();
    if (!failure && absolute.has_filename() == false) absolute = absolute.parent_path();
    // fs::status follows symbolic links, so a link given as the path is shared as its target.
    fs::file_status status = fs::status(absolute, failure);
    if (failure || !fs::exists(status)) {
        *error = "cannot read '" + path +
                 "': " + (failure ? failure.message() : std::string("no such file or folder"));
        return 0;
    }
    content->name = absolute.filename().string();
    // The root folder normalises to a path whose filename is empty, so it is refused here.
    if (unusableComponent(content->name)) {
        *error = "cannot name a torrent after '" + path + "'";
        return 0;
    }
    if (fs::is_regular_file(status)) {
        content->single = 1;
        if (!addFile(absolute, {content->name}, content, error)) return 0;
    } else if (fs::is_directory(status)) {
        if (!collectFolder(absolute, exclude, content, error)) return 0;
    } else {
        *error = "'" + path + "' is neither a file nor a folder";
        return 0;
    }
    // An empty file, or a folder holding only empty files, is refused.
    if (content->total == 0) {
        *error = "nothing to share in '" + path + "': no data";
        return 0;
    }
    return 1;
}

// For 100 MiB: 16 KiB gives 6400 pieces, 32 KiB gives 3200 and 64 KiB gives 1600, which is at most
// 2400, so 64 KiB is chosen. Content too large for 2400 pieces of 16 MiB still gets 16 MiB.
int64_t Hasher_ChoosePieceSize(int64_t total) {
    int64_t size = HASHER_MIN_PIECE;
    while (size < HASHER_MAX_PIECE && (total + size - 1) / size > HASHER_MAX_CHOSEN_PIECES)
        size *= 2;
    return size;
}

namespace {

// Cuts the file stream into pieces and hands each whole piece to hashing
// threads, one per other processor; when they are all busy the reading
// thread hashes the piece itself. Digests land by piece index.
struct PieceStream {
    Verifier* helpers; // no threads on a single processor
    Sha1* sha;
    int64_t pieceSize;
    uint8_t* piece;
    int64_t inPiece;
    int index;
    std::string* hashes;

    // Overwrites the 20-byte slot at index at. finishPiece appends that slot before the piece is
    // hashed, so it always exists by the time place writes it.
    void place(int at, const uint8_t* digest) {
        hashes->replace((size_t)at * 20, 20, (const char*)digest, 20);
    }
    // Drains finished digests in batches of 64 and asks again while a batch comes back full.
    void collect() {
        VerifierOutcome batch[64];
        int count = 0;
        do {
            Verifier_Collect(helpers, batch, 64, &count);
            for (int i = 0; i < count; i++)
                place(batch[i].Index, batch[i].Digest);
        } while (count == 64);
    }
    void finishPiece() {
        static const uint8_t none[20] = {0};
        // The slot is reserved before hashing, so a digest from a thread can later be placed at
        // its index.
        hashes->append(20, '\0');
        // The verifier frees what it takes by its length: only whole pieces go.
        int whole = inPiece == pieceSize;
        // The last, shorter piece is always hashed here. When Submit accepts a piece, the buffer
        // passes to the verifier and a fresh one is taken; when it refuses, the piece is hashed on
        // this thread.
        if (whole && Verifier_Submit(helpers, index, piece, inPiece, none, 0, 0)) {
            piece = Verifier_TakeBuffer(helpers, pieceSize);
        } else {
            uint8_t digest[20];
            Sha1_Reset(sha);
            Sha1_Update(sha, piece, inPiece);
            Sha1_Final(sha);
            Sha1_GetDigest(sha, digest, sizeof digest);
            place(index, digest);
        }
        index++;
        inPiece = 0;
        // Collecting after every piece keeps finished results drained while reading goes on.
        collect();
    }
    void feed(const char* bytes, int64_t length) {
        while (length > 0) {
            // With 16384-byte pieces, 16000 already held and 1000 new bytes, 384 bytes complete
            // the piece and the other 616 start the next one.
            int64_t part = std::min(length, pieceSize - inPiece);
            memcpy(piece + inPiece, bytes, (size_t)part);
            inPiece += part;
            bytes += part;
            length -= part;
            if (inPiece == pieceSize) finishPiece();
        }
    }
    void finish() {
        if (inPiece > 0) finishPiece();
        // Waits for every submitted piece before the final collect, so all slots are filled when
        // HashPieces returns.
        Verifier_WaitIdle(helpers);
        collect();
    }
};

int hashFile(const SourceFile& file, PieceStream* stream, std::vector<char>* buffer,
             std::string* error) {
    std::ifstream input(file.diskPath, std::ios::binary);
    int64_t done = 0;
    // Reads at most the length recorded at collection. A file that has grown is hashed only up to
    // that length, and one that shrank stops early and fails below.
    while (input && done < file.length) {
        size_t want = (size_t)std::min<int64_t>((int64_t)buffer->size(), file.length - done);
        input.read(buffer->data(), (std::streamsize)want);
        int64_t got = (int64_t)input.gcount();
        stream->feed(buffer->data(), got);
        done += got;
    }
    if (done != file.length) {
        *error = "cannot read all of '" + file.diskPath + "' (did it change?)";
        return 0;
    }
    return 1;
}

} // namespace

int Hasher_HashPieces(const SourceContent& content, int64_t pieceSize, std::string* hashes,
                      std::string* error) {
    hashes->clear();
    PieceStream stream = {nullptr, nullptr, pieceSize, nullptr, 0, 0, hashes};
    Sha1_Create(&stream.sha);
    // One processor gives zero helper threads, and every piece is then hashed on this thread.
    Verifier_Create(&stream.helpers, Thread_ProcessorCount() - 1);
    Verifier_SetLimit(stream.helpers, HASHER_QUEUE_BYTES);
    // The piece buffer comes from the verifier so it can be handed over on Submit.
    stream.piece = Verifier_TakeBuffer(stream.helpers, pieceSize);
    std::vector<char> buffer(ReadChunk);
    int good = 1;
    for (const SourceFile& file : content.files) {
        if (!hashFile(file, &stream, &buffer, error)) {
            good = 0;
            break;
        }
    }
    if (good) stream.finish();
    // The current buffer is returned to the verifier whether or not hashing succeeded.
    Verifier_ReleaseBuffer(stream.helpers, stream.piece, pieceSize);
    Verifier_Destroy(&stream.helpers);
    Sha1_Delete(&stream.sha);
    return good;
}
