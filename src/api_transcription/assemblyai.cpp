// AssemblyAI: upload the WAV, create a transcript job for it, poll the job.
#include <fmt/format.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "api_transcription/api_transcription.hpp"
#include "api_transcription/exchange.hpp"
#include "api_transcription/reply_records.hpp"
#include "api_transcription/upload_audio.hpp"
#include "lib/logging.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"

namespace murvelle::api_transcription {

using namespace detail;

namespace {

// The job id comes from the service: it goes into the path as one segment, whatever it holds.
Result<std::string> path_segment(std::string_view id) {
  // Percent-encoding would not help with "." and "..", since URL parsers that follow the WHATWG
  // rules read "%2E" as a dot too and would still resolve the segment away. An empty id would
  // leave the poll path ending in a bare slash.
  if (id.empty() || id == "." || id == "..") return fail(fmt::format("AssemblyAI returned an unusable transcript id: \"{}\"", id));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      // The high four bits pick the first digit and the low four the second: '/' is 0x2F and
      // becomes "%2F", so an id "a/b" stays the single segment "a%2Fb".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The caller builds this text twice, once for the request and once with the shortened upload URL
// for the log, so both carry the same options. Keys that do not apply are left out instead of
// being sent empty.
std::string creation_body(const std::string& audio_url, const std::string& language, const std::string& keywords) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["audio_url"] = audio_url;
  if (!language.empty() && language != "auto")
    body["language_code"] = language == "zh-Hans" || language == "zh-Hant" ? std::string("zh") : language;
  if (auto words = split_keywords(keywords); !words.empty()) body["word_boost"] = words;
  // The replace handler turns invalid UTF-8 in a keyword or language into U+FFFD; the default
  // handler would throw from dump().
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The reply's body after a 2xx status, or the step's message.
Result<std::string> step_body(Exchange x, std::string_view send_message, std::string_view status_message,
                              std::string_view key) {
  // The order of the checks matters: without a response the status is still 0, and after a body
  // error the body is empty, so the status test may only come last.
  if (x.send_error) {
    std::string message = without_key(fmt::format("{}: {}", send_message, *x.send_error), key);
    logging::error(kLogTarget, "{}", message);
    return fail(std::move(message));
  }
  if (x.body_error) return fail(without_key(*x.body_error, key));
  if (!x.success()) {
    // The key is taken out of the body before the text is cut, because a cut through the middle of
    // a key would leave a piece that no longer matches. The outer call covers the rest of the
    // message.
    std::string message =
        without_key(fmt::format("{} with status {}: {}", status_message, http::status_text(x.status),
                                utils::cut_text(without_key(x.body, key))),
                    key);
    logging::error(kLogTarget, "{}", message);
    return fail(std::move(message));
  }
  return std::move(x.body);
}

}  // namespace

// Three steps follow one another on one client: the upload yields a URL, the creation turns that
// URL into a job id, and the polls ask for that id until a final status. A failure in one step
// ends the whole request with that step's message.
Result<std::string> transcribe_assemblyai(std::span<const float> samples, const std::string& api_key,
                                          const std::string& endpoint, const std::string& keywords,
                                          const std::string& language, const RequestOptions& timings) {
  auto wav = samples_to_wav_bytes(samples);
  if (!wav) return fail(wav.error());
  auto client = make_client(timings);
  if (!client) return fail(fmt::format("Failed to upload audio to AssemblyAI: {}", client.error()));
  // Trailing slashes go, so that the paths appended below start with exactly one: a base ending in
  // "/v2//" becomes "/v2".
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const http::Header auth{"Authorization", api_key};

  const std::string upload_url = base + "/upload";
  logging::debug(kLogTarget, "Uploading audio to AssemblyAI: {}", shown_url(upload_url));
  http::Request upload("POST", upload_url, {auth, {"Content-Type", "application/octet-stream"}}, std::move(*wav));
  auto uploaded = step_body(exchange(*client, upload, api_key), "Failed to upload audio to AssemblyAI",
                            "AssemblyAI upload failed", api_key);
  if (!uploaded) return fail(uploaded.error());
  // The request object lives until the function returns, so its copy of the recording is dropped
  // here and not carried through all the polling.
  upload.body.clear();
  upload.body.shrink_to_fit();
  auto upload_reply = read_assemblyai_upload_response(*uploaded);
  if (!upload_reply)
    return fail(without_key(fmt::format("Failed to parse AssemblyAI upload response: {}", upload_reply.error()), api_key));
  // The upload URL lets anyone fetch the recording: only its place is logged.
  const std::string shown_upload = without_key(shown_url(upload_reply->upload_url), api_key);
  logging::debug(kLogTarget, "Audio uploaded to: {}", shown_upload);

  const std::string body = creation_body(upload_reply->upload_url, language, keywords);
  logging::debug(kLogTarget, "Creating AssemblyAI transcript with: {}", creation_body(shown_upload, language, keywords));
  http::Request create("POST", base + "/transcript", {auth, {"Content-Type", "application/json"}}, body);
  auto created = step_body(exchange(*client, create, api_key), "Failed to create AssemblyAI transcript",
                           "AssemblyAI transcript creation failed", api_key);
  if (!created) return fail(created.error());
  auto job = read_assemblyai_transcript_response(*created);
  if (!job)
    return fail(without_key(fmt::format("Failed to parse AssemblyAI transcript response: {}", job.error()), api_key));
  logging::debug(kLogTarget, "Transcript created with ID: {}", without_key(job->id, api_key));
  auto segment = path_segment(job->id);
  if (!segment) return fail(segment.error());

  // Built once and sent again unchanged on each attempt.
  const http::Request poll("GET", base + "/transcript/" + *segment, {auth});
  // The wait comes before each poll, the first included, so 3 attempts mean 3 sleeps and 3
  // requests. With poll_attempts at 0 or below nothing is polled and the timeout message is
  // returned.
  for (int attempt = 1; attempt <= timings.poll_attempts; ++attempt) {
    // This thread belongs to this request alone; sleeping holds up nothing else.
    std::this_thread::sleep_for(timings.poll_interval);
    auto polled = step_body(exchange(*client, poll, api_key), "Failed to poll AssemblyAI transcript",
                            "AssemblyAI poll failed", api_key);
    // A failed poll is not retried: one send error, bad status or unreadable reply gives up on the
    // job.
    if (!polled) return fail(polled.error());
    auto state = read_assemblyai_transcript_response(*polled);
    if (!state)
      return fail(without_key(fmt::format("Failed to parse AssemblyAI poll response: {}", state.error()), api_key));
    // A completed job whose text is null or absent counts as success with an empty transcript.
    if (state->status == "completed") {
      logging::debug(kLogTarget, "AssemblyAI transcript completed after {} attempts", attempt);
      return trimmed(state->text.value_or(""));
    }
    if (state->status == "error") {
      std::string message = without_key(
          fmt::format("AssemblyAI transcription failed: {}", state->error.value_or("Unknown error")), api_key);
      logging::error(kLogTarget, "{}", message);
      return fail(std::move(message));
    }
    // Any status other than the two above, even one unknown here, means the job is still running.
    logging::debug(kLogTarget, "AssemblyAI transcript status: {} (attempt {})", without_key(state->status, api_key),
                   attempt);
  }
  return fail("AssemblyAI transcription timed out after 15 seconds");
}

}  // namespace murvelle::api_transcription
