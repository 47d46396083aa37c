// Cost of the encrypted key exchange: modular exponentiations with the
// protocol's 768-bit prime, and whole exchanges (both roles, in memory, with
// SHA-1, RC4 keying and the 1024-byte discards), beside Python's pow() on the
// same numbers when /usr/bin/python3 is there. Each figure is the best of
// several short runs in microseconds, so that other load counts less.
//
//   bench_keyxchg [seconds per figure, default 1]
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "BASE/bigint.h"
#include "BASE/bufferio.h"
#include "BASE/keyxchg.h"
#include "platform/process.h"
#include "runtime/vela-core.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Hex text of the modulus. BigInt_FromHex reads it into `prime`, and pythonPow pastes the same
// text into the Python command, so both sides work modulo the same number.
const char* const PrimeText =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3621"
    "0000000000090563";

// Microseconds per call: the best of five slices.
double measure(double seconds, const std::function<void()>& work) {
    // Starts far above any real figure so that the first slice always replaces it; each later
    // slice only lowers it.
    double best = 1e30;
    for (int slice = 0; slice < 5; slice++) {
        const Clock::time_point start = Clock::now();
        double elapsed = 0;
        long calls = 0;
        // The do-while makes at least one call per slice, so `calls` is never zero even when
        // `seconds` is 0. For example, with seconds 1 each slice lasts about 0.2 s, and 2000 calls
        // in 0.2 s give 100 microseconds per call.
        do {
            work();
            calls++;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < seconds / 5);
        best = std::min(best, elapsed * 1e6 / (double)calls);
    }
    return best;
}

std::string randomHex(std::mt19937& random, int bits) {
    // The leading '8' sets the top bit, and bits/4 - 1 random digits follow. For 160 bits that is
    // 40 hex digits in all; for 764 it is 191 digits.
    std::string text = "8"; // top bit set: exactly `bits` bits
    for (int i = 1; i < bits / 4; i++)
        text += "0123456789abcdef"[random() & 15];
    return text;
}

// Both roles of one exchange over two byte queues.
struct Pair {
    // Each queue carries one direction. The initiator's writes append to toReceiver, and the
    // receiver's reads drain it; toInitiator works the other way round.
    std::string toReceiver, toInitiator;
    KeyExchange *initiator = nullptr, *receiver = nullptr;
    // The initiator steps with buffers 0 and 1 and the receiver with 2 and 3. run() resets all
    // four before each exchange.
    BufferIO* buffers[4] = {};
    // The single 20-byte info hash that the initiator starts with and that `served` offers at
    // index 0.
    std::string hash = std::string(20, 'h');

    // Each End is the context of one role's transport: ends[0] for the initiator, ends[1] for the
    // receiver. Both hold `this`, so a copy of a Pair would still point its ends at the original.
    struct End {
        Pair* pair;
        bool isInitiator;
    } ends[2] = {{this, true}, {this, false}};

    Pair() {
        KeyExchange_Create(&initiator);
        KeyExchange_Create(&receiver);
        for (BufferIO*& buffer : buffers)
            BufferIO_Create(&buffer);
    }
    ~Pair() {
        KeyExchange_Delete(&initiator);
        KeyExchange_Delete(&receiver);
        for (BufferIO*& buffer : buffers)
            BufferIO_Delete(&buffer);
    }
    // Writing never blocks or fails here. It appends everything to the peer's queue and reports
    // every byte as sent.
    static int write(void* context, const uint8_t* data, int length, int* sent) {
        End* end = (End*)context;
        (end->isInitiator ? end->pair->toReceiver : end->pair->toInitiator)
            .append((const char*)data, (size_t)length);
        *sent = length;
        return 1;
    }
    // Takes up to `length` bytes from the front of this role's queue. An empty queue yields 0
    // bytes received and still returns 1, so a step sees "nothing yet" rather than an error.
    static int read(void* context, uint8_t* data, int length, int* received) {
        End* end = (End*)context;
        std::string& queue = end->isInitiator ? end->pair->toInitiator : end->pair->toReceiver;
        int count = std::min(length, (int)queue.size());
        memcpy(data, queue.data(), (size_t)count);
        queue.erase(0, (size_t)count);
        *received = count;
        return 1;
    }
    // Only index 0 has an entry. Any later index returns 0, so the hash list offered to the
    // receiver holds exactly one hash.
    static int served(void* context, int index, uint8_t out[20]) {
        if (index > 0) return 0;
        memcpy(out, ((Pair*)context)->hash.data(), 20);
        return 1;
    }
    // Every call starts from empty queues and reset buffers, so each measured exchange is complete
    // and independent. It gives true only when both roles report done within 100 passes.
    bool run() {
        toReceiver.clear();
        toInitiator.clear();
        for (BufferIO* buffer : buffers)
            BufferIO_Reset(buffer);
        KeyExchangeTorrents torrents{this, served};
        std::string ia(68, 'i');
        KeyExchange_StartInitiator(initiator, KEYEXCHANGE_FLOW_PE, (const uint8_t*)hash.data(),
                                   (const uint8_t*)ia.data(), (int)ia.size());
        KeyExchange_StartReceiver(receiver, &torrents);
        BufferTransport initiatorLink{&ends[0], write, read}, receiverLink{&ends[1], write, read};
        // Within each pass the initiator steps before the receiver. Bytes one side writes are read
        // by the other later in the same pass or in the next one.
        for (int pass = 0; pass < 100; pass++) {
            if (!KeyExchange_StepStream(initiator, buffers[0], buffers[1], &initiatorLink) ||
                !KeyExchange_StepStream(receiver, buffers[2], buffers[3], &receiverLink))
                return false;
            if (KeyExchange_IsDone(initiator) && KeyExchange_IsDone(receiver)) return true;
        }
        return false;
    }
};

// Python's pow() on the same kind of numbers, in microseconds; negative when
// Python is not there.
double pythonPow(const fs::path& folder, const std::string& base, const std::string& exponent) {
    fs::path output = folder / "python.txt";
    std::string command = "/usr/bin/python3 -c \"import timeit; p=int('" + std::string(PrimeText) +
                          "',16); b=int('" + base + "',16); e=int('" + exponent +
                          "',16); print(min(timeit.repeat(lambda: pow(b,e,p), number=200, "
                          "repeat=5))/200*1e6)\" > '" +
                          output.string() + "' 2>/dev/null";
    // A non-zero status means python3 is missing or the command failed, and the result is -1.
    if (std::system(command.c_str()) != 0) return -1;
    std::ifstream in(output);
    // Stays -1 when the output file is missing or holds no number.
    double micros = -1;
    in >> micros;
    return micros;
}

} // namespace

int main(int argc, char** argv) {
    Platform_SetArgs(argc, argv);
    Core_Init("bench_keyxchg.log", 0);
    Memory_Init(2147483647, 0);
    // A non-numeric argument gives 0 from atof. measure still makes one call per slice, so the
    // figures print anyway.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
#ifndef NDEBUG
    printf("note: this is not an optimised build; figures are not representative\n");
#endif
    // A fixed seed gives the same bases and exponents on every run, so figures from different runs
    // compare like with like.
    std::mt19937 random(12345);
    BigInt *prime = nullptr, *base = nullptr, *exponent = nullptr, *result = nullptr;
    for (BigInt** value : {&prime, &base, &exponent, &result})
        BigInt_Create(value);
    BigInt_FromHex(prime, PrimeText);

    struct Row {
        const char* name;
        std::string base, exponent;
    } rows[] = {
        {"G^X, X of 160 bits (public value)", "2", randomHex(random, 160)},
        {"Y^X, Y of 768 bits (shared secret)", randomHex(random, 764), randomHex(random, 160)},
        {"768-bit exponent", randomHex(random, 764), randomHex(random, 768)},
    };
    std::error_code error;
    // The std::error_code overloads report problems through `error` instead of throwing. A
    // random_device suffix keeps concurrent runs out of each other's folder.
    fs::path folder = fs::temp_directory_path(error) /
                      ("tarn-bench-keyxchg-" + std::to_string(std::random_device()()));
    fs::create_directory(folder, error);
    printf("Key exchange cost, microseconds, best slice of %.1f s per figure\n", seconds);
    printf("%-38s %12s %12s\n", "modular exponentiation, 768-bit prime", "ours", "python pow");
    for (const Row& row : rows) {
        BigInt_FromHex(base, row.base.c_str());
        BigInt_FromHex(exponent, row.exponent.c_str());
        double ours = measure(seconds, [&] { BigInt_ModExp(result, base, exponent, prime); });
        double python = pythonPow(folder, row.base, row.exponent);
        if (python > 0)
            printf("%-38s %12.1f %12.1f\n", row.name, ours, python);
        else
            printf("%-38s %12.1f %12s\n", row.name, ours, "-");
    }
    fs::remove_all(folder, error);

    Pair pair;
    bool completed = true;
    // pair.run() is evaluated first, so every timed call runs a whole exchange. `completed` stays
    // false once any exchange fails.
    double exchange = measure(seconds, [&] { completed = pair.run() && completed; });
    printf("one key exchange, both roles (2 secrets, 4 exponentiations): %.1f us%s\n", exchange,
           completed ? "" : " (FAILED)");
    // Half of the time measured for both roles together.
    printf("one key exchange, one side: %.1f us\n", exchange / 2);
    if (completed) // one line for scripts/bench to read
        printf("result: keyxchg_one_side_us=%.1f\n", exchange / 2);

    for (BigInt** value : {&prime, &base, &exponent, &result})
        BigInt_Destroy(value);
    Memory_Remove();
    Core_Shutdown();
    return 0;
}
