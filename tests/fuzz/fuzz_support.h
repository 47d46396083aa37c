// What every fuzz target shares: the runtime started once, quietly, before
// the first input (libFuzzer and the replay driver both call
// LLVMFuzzerInitialize), and small helpers that turn an input into the forms
// the parsers take.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// The input as a text: it ends at its first NUL byte, as a C string would.
inline std::string text(const uint8_t* data, size_t size) {
    return std::string((const char*)data, size).c_str();
}

} // namespace fuzz
