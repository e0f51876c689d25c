#pragma once
// What the cloud services answer, read strictly: exactly one JSON object, listed keys at most
// once, required keys present, types as declared, unknown keys skipped. A refusal is a detail
// text ending in " at line L column C"; the request wraps it in its own message.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace murvelle::api_transcription {

struct ResponseMessage {
  std::optional<std::string> content;
};
struct Choice {
  ResponseMessage message;
};
// Not the post-processing client's record of that name: this one is the transcription reply.
struct ChatCompletionResponse {
  std::vector<Choice> choices;
};

struct WhisperTranscriptionResponse {
  std::string text;
};
struct ElevenLabsTranscriptionResponse {
  std::string text;
};

struct DeepgramAlternative {
  std::string transcript;
};
struct DeepgramChannel {
  std::vector<DeepgramAlternative> alternatives;
};
struct DeepgramResults {
  std::vector<DeepgramChannel> channels;
};
struct DeepgramResponse {
  DeepgramResults results;
};

struct AssemblyAIUploadResponse {
  std::string upload_url;
};
struct AssemblyAITranscriptResponse {
  std::string id;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> text;
};

Result<ChatCompletionResponse> read_chat_completion_response(std::string_view body);
Result<WhisperTranscriptionResponse> read_whisper_response(std::string_view body);
Result<ElevenLabsTranscriptionResponse> read_elevenlabs_response(std::string_view body);
Result<DeepgramResponse> read_deepgram_response(std::string_view body);
Result<AssemblyAIUploadResponse> read_assemblyai_upload_response(std::string_view body);
Result<AssemblyAITranscriptResponse> read_assemblyai_transcript_response(std::string_view body);

}  // namespace murvelle::api_transcription
