#include "live_transcription/providers.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "utils/text.hpp"

namespace murvelle::live_transcription {
namespace {

using Json = nlohmann::json;

std::optional<std::string> language_value(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  std::string trimmed(utils::trim_unicode(*language));
  if (trimmed.empty() || trimmed == "auto") return std::nullopt;
  return trimmed;
}

// The frame's text parsed as a JSON object; nothing for anything else.
std::optional<Json> json_object(const Frame& frame) {
  auto text = message_text(frame);
  if (!text) return std::nullopt;
  Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

const std::string* string_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool bool_member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<ParsedTranscript> transcript(const std::string* text, bool is_final) {
  if (!text || text->empty()) return std::nullopt;
  return ParsedTranscript{*text, is_final};
}

}  // namespace

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string provider_log_name(LlmProviderType type) {
  switch (type) {
    case LlmProviderType::Gemini: return "Gemini";
    case LlmProviderType::GeminiLive: return "GeminiLive";
    case LlmProviderType::Groq: return "Groq";
    case LlmProviderType::Whisper: return "Whisper";
    case LlmProviderType::Elevenlabs: return "Elevenlabs";
    case LlmProviderType::Deepgram: return "Deepgram";
    case LlmProviderType::Assemblyai: return "Assemblyai";
    case LlmProviderType::Custom: return "Custom";
  }
  return "Unknown";
}

void append_pcm16le(std::string& out, std::span<const float> chunk) {
  size_t at = out.size();
  out.resize(at + chunk.size() * 2);
  for (float x : chunk) {
    int16_t v = 0;
    if (!std::isnan(x)) {
      float c = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
      float scaled = c * 32767.0f;
      scaled = scaled < -32768.0f ? -32768.0f : (scaled > 32767.0f ? 32767.0f : scaled);
      v = static_cast<int16_t>(scaled);
    }
    auto u = static_cast<uint16_t>(v);
    out[at++] = static_cast<char>(u & 0xFF);
    out[at++] = static_cast<char>(u >> 8);
  }
}

std::string samples_to_pcm16le(std::span<const float> chunk) {
  std::string out;
  append_pcm16le(out, chunk);
  return out;
}

std::optional<std::string> message_text(const Frame& frame) {
  if (frame.kind == platform::ws::FrameKind::text) return frame.payload;
  if (frame.kind == platform::ws::FrameKind::binary && utils::is_valid_utf8(frame.payload)) return frame.payload;
  return std::nullopt;
}

Frame elevenlabs_audio_message(std::string_view audio_base64, bool commit) {
  // Keys in ascending order, compact: the form the service documents.
  std::string out = "{\"audio_base_64\":\"";
  out += audio_base64;  // base64 needs no escaping
  out += commit ? "\",\"commit\":true," : "\",\"commit\":false,";
  out += "\"message_type\":\"input_audio_chunk\",\"sample_rate\":16000}";
  return Frame::text(std::move(out));
}

Frame StreamingProvider::encode_audio(std::span<const float> chunk) const {
  return Frame::binary(samples_to_pcm16le(chunk));
}

// --- AssemblyAI ---------------------------------------------------------------------------

std::string AssemblyAiStreaming::url() const {
  return base_ + "/v3/ws?sample_rate=16000&encoding=pcm_s16le&speech_model=" + percent_encode(model_) +
         "&format_turns=true";
}

platform::ws::Headers AssemblyAiStreaming::headers() const { return {{"Authorization", api_key_}}; }

std::optional<ParsedTranscript> AssemblyAiStreaming::parse_message(const Frame& frame) const {
  auto object = json_object(frame);
  if (!object) return std::nullopt;
  const std::string* type = string_member(*object, "type");
  if (!type || *type != "Turn") return std::nullopt;
  return transcript(string_member(*object, "transcript"), bool_member(*object, "end_of_turn"));
}

std::vector<Frame> AssemblyAiStreaming::closing_messages() const { return {Frame::text(R"({"type":"Terminate"})")}; }

// --- Deepgram -----------------------------------------------------------------------------

std::string DeepgramStreaming::url() const {
  std::string out = base_ + "/v1/listen?model=" + percent_encode(model_) +
                    "&encoding=linear16&sample_rate=16000&channels=1&interim_results=true&punctuate=true&smart_format=true";
  if (auto language = language_value(language_)) out += "&language=" + percent_encode(*language);
  return out;
}

platform::ws::Headers DeepgramStreaming::headers() const { return {{"Authorization", "Token " + api_key_}}; }

std::optional<ParsedTranscript> DeepgramStreaming::parse_message(const Frame& frame) const {
  auto object = json_object(frame);
  if (!object) return std::nullopt;
  const std::string* type = string_member(*object, "type");
  if (!type || *type != "Results") return std::nullopt;
  static const Json::json_pointer kTranscript("/channel/alternatives/0/transcript");
  if (!object->contains(kTranscript)) return std::nullopt;
  const Json& text = (*object)[kTranscript];
  if (!text.is_string()) return std::nullopt;
  return transcript(text.get_ptr<const std::string*>(), bool_member(*object, "is_final"));
}

std::vector<Frame> DeepgramStreaming::closing_messages() const {
  return {Frame::text(R"({"type":"Finalize"})"), Frame::text(R"({"type":"CloseStream"})")};
}

// --- ElevenLabs ---------------------------------------------------------------------------

std::string ElevenLabsStreaming::url() const {
  std::string out = base_ + "/v1/speech-to-text/realtime?model_id=" + percent_encode(model_);
  if (auto language = language_value(language_)) out += "&language_code=" + percent_encode(*language);
  return out;
}

platform::ws::Headers ElevenLabsStreaming::headers() const { return {{"xi-api-key", api_key_}}; }

Frame ElevenLabsStreaming::encode_audio(std::span<const float> chunk) const {
  return elevenlabs_audio_message(base64_encode(samples_to_pcm16le(chunk)), false);
}

std::optional<ParsedTranscript> ElevenLabsStreaming::parse_message(const Frame& frame) const {
  auto object = json_object(frame);
  if (!object) return std::nullopt;
  const std::string* type = string_member(*object, "message_type");
  if (!type) return std::nullopt;
  bool is_final;
  if (*type == "committed_transcript")
    is_final = true;
  else if (*type == "partial_transcript" || *type == "final_transcript")
    is_final = false;
  else
    return std::nullopt;
  return transcript(string_member(*object, "text"), is_final);
}

std::vector<Frame> ElevenLabsStreaming::closing_messages() const { return {elevenlabs_audio_message("", true)}; }

}  // namespace murvelle::live_transcription
