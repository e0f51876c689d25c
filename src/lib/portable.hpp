#pragma once
// Portable mode: a marker file beside the executable moves all program data into the
// "Data" folder next to it. Detected once per process, early in start-up.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace murvelle::portable {

inline constexpr std::string_view kMagic = "Tovik Portable Mode";

// Runs the detection for the running executable's folder and stores the result. Only
// the first call in a process does anything.
void init_portable_mode();

// The Data folder when detection has run and found portable mode on; empty otherwise,
// also before init_portable_mode. Never starts the detection.
std::optional<std::filesystem::path> portable_data_dir();

// The whole detection for an executable folder: reads (and may upgrade) the marker,
// creates Data, sets HF_HOME and writes its diagnostics to `err`. Returns the Data
// folder when portable mode is on.
std::optional<std::filesystem::path> detect_portable_mode(const std::filesystem::path& exe_dir,
                                                          std::ostream& err);

}  // namespace murvelle::portable
