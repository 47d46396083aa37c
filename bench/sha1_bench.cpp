// SHA-1 throughput on large buffers, with the portable compression and with
// the processor's SHA instructions, beside `openssl speed -evp sha1` measured
// in the same run. Each buffer is one whole digest (reset, update, final), as
// a piece check is. Figures are in MB/s of 10^6 bytes, openssl's own unit,
// each the best of several short runs so that other load counts less.
//
//   bench_sha1 [seconds per figure, default 1]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "runtime/sha1.h"
#include "runtime/vela-core.h"

namespace fs = std::filesystem;

namespace {

// The best rate over slices of a fifth of the time: other work on the
// machine only ever slows a slice down. openssl gets the same treatment.
double measure(Sha1* sha, const std::vector<uint8_t>& buffer, double seconds) {
    using Clock = std::chrono::steady_clock;
    double best = 0;
    for (int slice = 0; slice < 5; slice++) {
        const Clock::time_point start = Clock::now();
        double elapsed = 0;
        uint64_t bytes = 0;
        do {
            for (int i = 0; i < 4; i++) {
                Sha1_Reset(sha);
                Sha1_Update(sha, buffer.data(), (int64_t)buffer.size());
                Sha1_Final(sha);
                bytes += buffer.size();
            }
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < seconds / 5);
        best = std::max(best, (double)bytes / elapsed / 1e6);
    }
    return best;
}

struct OpensslFigure {
    bool found = false;
    long blockSize = 0;
    double megabytes = 0; // per second
};

// The output ends with a header "type  16 bytes  64 bytes ..." and a line
// "sha1  123.45k ..." whose figures are thousands of bytes per second; the
// last column is the largest block size.
OpensslFigure parseSpeed(const std::string& output) {
    OpensslFigure figure;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first, word, previous;
        words >> first;
        if (first == "type") {
            while (words >> word) {
                if (word == "bytes" && !previous.empty())
                    figure.blockSize = std::atol(previous.c_str());
                previous = word;
            }
        } else if (first == "sha1") {
            while (words >> word)
                previous = word;
            if (!previous.empty() && previous.back() == 'k') {
                figure.megabytes = std::atof(previous.c_str()) / 1000.0;
                figure.found = figure.blockSize > 0;
            }
        }
    }
    return figure;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs openssl with its output in a private folder, best of three runs;
// `environment` may mask processor features.
OpensslFigure runOpenssl(const fs::path& folder, const std::string& environment) {
    const fs::path output = folder / "speed.txt";
    std::string command = environment + " openssl speed -seconds 1 -bytes 16384 -evp sha1 > '" +
                          output.string() + "' 2>/dev/null";
    OpensslFigure best;
    for (int run = 0; run < 3; run++) {
        if (std::system(command.c_str()) != 0) continue;
        OpensslFigure figure = parseSpeed(readFile(output));
        if (figure.found && figure.megabytes > best.megabytes) best = figure;
    }
    return best;
}

fs::path makePrivateFolder() {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) base = fs::current_path();
    for (int attempt = 0; attempt < 100; attempt++) {
        fs::path folder = base / ("tarn-bench-sha1-" + std::to_string(std::rand()));
        if (fs::create_directory(folder, error)) {
            fs::permissions(folder, fs::perms::owner_all, error);
            return folder;
        }
    }
    return {};
}

} // namespace

int main(int argc, char** argv) {
    Platform_SetArgs(argc, argv);
    Core_Init("bench_sha1.log", 0);
    Memory_Init(2147483647, 0);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;

#ifndef NDEBUG
    printf("note: this is not an optimised build; figures are not representative\n");
#endif
    const bool hardware = Sha1_HasHardware();
    printf("SHA-1 throughput, MB/s (10^6 bytes), best slice of %.1f s per figure\n", seconds);
    printf("processor SHA instructions: %s\n", hardware ? "present" : "absent");
    printf("%-10s %12s %12s\n", "buffer", "portable", "hardware");

    Sha1* sha = nullptr;
    Sha1_Create(&sha);
    double hardwareAt16k = 0, portableAt16k = 0;
    const struct {
        const char* name;
        size_t size;
    } buffers[] = {{"16 KiB", 16384}, {"1 MiB", 1 << 20}};
    for (const auto& b : buffers) {
        std::vector<uint8_t> buffer(b.size);
        for (size_t i = 0; i < buffer.size(); i++)
            buffer[i] = (uint8_t)(i * 131 + 7);
        Sha1_UseHardware(0);
        double portable = measure(sha, buffer, seconds);
        double accelerated = 0;
        if (hardware) {
            Sha1_UseHardware(1);
            accelerated = measure(sha, buffer, seconds);
        }
        if (b.size == 16384) {
            portableAt16k = portable;
            hardwareAt16k = accelerated;
        }
        if (hardware)
            printf("%-10s %12.1f %12.1f\n", b.name, portable, accelerated);
        else
            printf("%-10s %12.1f %12s\n", b.name, portable, "-");
    }
    Sha1_UseHardware(1);
    Sha1_Delete(&sha);

    if (std::system("openssl version > /dev/null 2>&1") != 0) {
        printf("openssl: not found, no reference figure (scripts/deps installs it)\n");
    } else {
        fs::path folder = makePrivateFolder();
        OpensslFigure reference = runOpenssl(folder, "");
        // The same program with the SHA extension masked off, beside our
        // portable figure.
        OpensslFigure masked = runOpenssl(folder, "OPENSSL_ia32cap=':~0x20000000'");
        std::error_code error;
        fs::remove_all(folder, error);
        if (!reference.found) {
            printf("openssl speed -evp sha1: no figure in its output\n");
        } else {
            printf("openssl speed -evp sha1, %ld-byte blocks: %.1f MB/s\n", reference.blockSize,
                   reference.megabytes);
            double ours = hardware ? hardwareAt16k : portableAt16k;
            printf("ratio ours/openssl at 16 KiB (%s): %.2f (goal 0.90)\n",
                   hardware ? "hardware" : "portable", ours / reference.megabytes);
            // One line for scripts/bench to read.
            printf("result: sha1_mbps=%.1f openssl_mbps=%.1f\n", ours, reference.megabytes);
        }
        if (masked.found && hardware)
            printf("openssl without SHA instructions, %ld-byte blocks: %.1f MB/s"
                   " (ratio portable/that %.2f)\n",
                   masked.blockSize, masked.megabytes, portableAt16k / masked.megabytes);
    }
    Memory_Remove();
    Core_Shutdown();
    return 0;
}
