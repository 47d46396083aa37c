// The programs the drover tests run as child processes, as the build names
// them (empty in a build without the program, where those tests stop at once),
// and reading the info hash that `tarn make` prints.
#pragma once
#include <cctype>
#include <sstream>
#include <string>

namespace drover_programs {

#ifdef DROVER_BARE_BINARY
inline const char Bare[] = DROVER_BARE_BINARY; // drover without a skin
inline const char Pack[] = DROVER_PACK_BINARY;
inline const char Tarn[] = TARN_BINARY;
inline const char SampleSkin[] = SAMPLE_SKIN_BUILT; // the sample skin's folder
#else
inline const char Bare[] = "";
inline const char Pack[] = "";
inline const char Tarn[] = "";
inline const char SampleSkin[] = "";
#endif

// The info hash in tarn make's output: the word of 40 hexadecimal digits.
inline std::string hashWord(const std::string& text) {
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        bool hex = word.size() == 40;
        for (char& c : word) {
            hex = hex && std::isxdigit((unsigned char)c);
            c = (char)std::tolower((unsigned char)c);
        }
        if (hex) return word;
    }
    return "";
}

} // namespace drover_programs
