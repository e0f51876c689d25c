/*
 * Turns a requested channel into one that downmix_to_mono can index without a bounds check; a
 * missing or too high request yields nullopt, which means averaging.
 */
#include "audio_toolkit/audio/sample_convert.hpp"

#include "lib/logging.hpp"

namespace murvelle::audio_toolkit {

namespace {
constexpr const char* kRecorderTarget = "murvelle_lib::audio_toolkit::audio::recorder";
}

std::optional<size_t> select_input_channel(std::optional<size_t> selected, size_t channels) {
  if (!selected) {
    logging::info(kRecorderTarget, "Averaging all {} input channels", channels);
    return std::nullopt;
  }
  if (*selected < channels) {
    logging::info(kRecorderTarget, "Using selected input channel: {}", *selected + 1);
    return selected;
  }
  // With 2 channels, index 2 lands here and is logged as channel 3.
  logging::warn(kRecorderTarget,
                "Selected input channel {} is out of range for a {}-channel device; averaging "
                "all channels instead",
                *selected + 1, channels);
  return std::nullopt;
}

}  // namespace murvelle::audio_toolkit
