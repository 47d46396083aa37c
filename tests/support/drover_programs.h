// The programs the drover tests run as child processes, as the build names
// them (empty in a build without the program, where those tests stop at once).
#pragma once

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

} // namespace drover_programs
