#pragma once
// What differs between the streaming speech services: URL, authentication header, how audio
// goes into a frame, how a frame is read into a transcript, and the frames that end the
// stream. Provider objects are immutable; every operation is a pure function of its fields.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/websocket.hpp"
#include "utils/base64.hpp"
#include "settings/enums.hpp"

namespace murvelle::live_transcription {

using platform::ws::Frame;
using settings::LlmProviderType;

struct ParsedTranscript {
  std::string text;  // never empty
  bool is_final = false;
};

class StreamingProvider {
 public:
  virtual ~StreamingProvider() = default;
  virtual LlmProviderType provider_type() const = 0;
  virtual std::string url() const = 0;
  virtual platform::ws::Headers headers() const = 0;
  virtual std::optional<Frame> setup_message() const { return std::nullopt; }
  // Binary PCM16 by default.
  virtual Frame encode_audio(std::span<const float> chunk) const;
  virtual std::optional<ParsedTranscript> parse_message(const Frame& frame) const = 0;
  virtual std::vector<Frame> closing_messages() const = 0;
  virtual bool no_space_join() const { return false; }
};

// The services' own real-time hosts; tests pass a loopback base ("ws://127.0.0.1:P").
inline constexpr const char* kAssemblyAiBase = "wss://streaming.assemblyai.com";
inline constexpr const char* kDeepgramBase = "wss://api.deepgram.com";
inline constexpr const char* kElevenLabsBase = "wss://api.elevenlabs.io";

class AssemblyAiStreaming final : public StreamingProvider {
 public:
  AssemblyAiStreaming(std::string api_key, std::string model, std::string base = kAssemblyAiBase)
      : api_key_(std::move(api_key)), model_(std::move(model)), base_(std::move(base)) {}
  LlmProviderType provider_type() const override { return LlmProviderType::Assemblyai; }
  std::string url() const override;
  platform::ws::Headers headers() const override;
  std::optional<ParsedTranscript> parse_message(const Frame& frame) const override;
  std::vector<Frame> closing_messages() const override;

 private:
  std::string api_key_, model_, base_;
};

class DeepgramStreaming final : public StreamingProvider {
 public:
  DeepgramStreaming(std::string api_key, std::string model, std::optional<std::string> language,
                    std::string base = kDeepgramBase)
      : api_key_(std::move(api_key)), model_(std::move(model)), language_(std::move(language)), base_(std::move(base)) {}
  LlmProviderType provider_type() const override { return LlmProviderType::Deepgram; }
  std::string url() const override;
  platform::ws::Headers headers() const override;
  std::optional<ParsedTranscript> parse_message(const Frame& frame) const override;
  std::vector<Frame> closing_messages() const override;

 private:
  std::string api_key_, model_;
  std::optional<std::string> language_;
  std::string base_;
};

class ElevenLabsStreaming final : public StreamingProvider {
 public:
  ElevenLabsStreaming(std::string api_key, std::string model, std::optional<std::string> language,
                      std::string base = kElevenLabsBase)
      : api_key_(std::move(api_key)), model_(std::move(model)), language_(std::move(language)), base_(std::move(base)) {}
  LlmProviderType provider_type() const override { return LlmProviderType::Elevenlabs; }
  std::string url() const override;
  platform::ws::Headers headers() const override;
  Frame encode_audio(std::span<const float> chunk) const override;
  std::optional<ParsedTranscript> parse_message(const Frame& frame) const override;
  std::vector<Frame> closing_messages() const override;

 private:
  std::string api_key_, model_;
  std::optional<std::string> language_;
  std::string base_;
};

// Clamp to [-1, 1], times 32767 in single precision, truncate; NaN is 0. Two bytes a sample.
std::string samples_to_pcm16le(std::span<const float> chunk);
void append_pcm16le(std::string& out, std::span<const float> chunk);
// A text frame's text, a binary frame's bytes when they are valid UTF-8; nothing otherwise.
std::optional<std::string> message_text(const Frame& frame);
Frame elevenlabs_audio_message(std::string_view audio_base64, bool commit);

using utils::base64_encode;
// Everything but the unreserved characters as %XX, so a value cannot break out of its
// query parameter; ordinary model names and language codes come out unchanged.
std::string percent_encode(std::string_view value);
// The log name of a provider type ("Deepgram", "GeminiLive"...).
std::string provider_log_name(LlmProviderType type);

}  // namespace murvelle::live_transcription
