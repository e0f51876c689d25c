// Streaming Moonshine models scripted end to end: the front end emits one frame per 1,280
// samples crossed, the adapter's memory carries each frame's index beside its position, and
// the decoder follows its script (which opens with the frame count) only while the cross and
// self caches reach it intact; a slip shows as the token WRONG.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "engines/onnx/moonshine_streaming/streaming_moonshine.hpp"
#include "lib/log_capture.hpp"
#include "test_support.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::engines::onnx {
namespace {

using testing::fixture;
using testing::tone;

// Checks the streaming model at three depths: transcribe and generate on whole recordings, the
// single steps on a StreamingState held by the test, and the free functions for config, token
// table, text and budget. In the stepwise path process_audio_chunk adds features to the state,
// encode_pending turns frames not yet encoded into memory, and decode_state reads that memory
// through the cross cache. The state carries the counters from one call to the next, so the
// chunked test must reach the text that the whole recording gives. Broken folders are either
// copied and damaged on the spot or kept as fixtures.
const std::string kMark = "\xE2\x96\x81";
// Written as bytes, so the expected text does not depend on the encoding the compiler assumes for
// the source.
const std::string kCafe = "caf\xC3\xA9";

// Throws because ASSERT macros need a function that returns void; GoogleTest reports the exception
// as a failure of the running test.
StreamingMoonshineModel load_ok(const std::string& folder) {
  auto model = StreamingMoonshineModel::load(fixture(folder));
  if (!model) throw std::runtime_error(model.error().display());
  return std::move(*model);
}

// A failure comes back as text, so one comparison covers both outcomes: a test that expects
// success prints the engine's message, and MalformedModelsAreErrors compares that message itself.
std::string text_of(StreamingMoonshineModel& model, size_t samples) {
  auto r = model.transcribe(tone(samples));
  if (!r) return "error: " + r.error().display();
  EXPECT_FALSE(r->segments);
  return r->text;
}

// A scratch copy of a fixture folder.
class Folder {
 public:
  explicit Folder(const std::string& from) : path_(temp_ / "model") {
    // The copy needs the recursive option to take in subfolders; the tests then change or remove
    // files here and leave the shared fixture as it was.
    std::filesystem::copy(fixture(from), path_, std::filesystem::copy_options::recursive);
  }
  const std::filesystem::path& path() const { return path_; }
  // Replaces a file of the same name. The stream is a temporary that closes at the end of the
  // statement, so the bytes are written out before a test loads the folder.
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
  }

 private:
  // Must stay declared before path_: members are initialised in declaration order, and path_ is
  // built from this one.
  murvelle::testing::TempDir temp_{"ms_copy"};
  std::filesystem::path path_;
};

TEST(StreamingMoonshine, TranscribesWholeRecordings) {
  auto model = load_ok("ms");
  EXPECT_EQ(model.config().max_seq_len, 448u);  // 0 in the file
  EXPECT_EQ(model.config().total_lookahead, 0u);  // 3.0 is no integer
  EXPECT_EQ(model.tokens().size(), 77u);
  // 2 s: 25 frames, then the script ends on its end token within the budget of 13.
  EXPECT_EQ(text_of(model, 32000), "m25 Hello world " + kCafe);
  EXPECT_EQ(text_of(model, 32000), "m25 Hello world " + kCafe);  // nothing carries over
  {
    murvelle::testing::LogCapture log;
    // 1 s: 12 frames and a budget of 7, which the script fills exactly; the cut is reported.
    EXPECT_EQ(text_of(model, 16000), "m12 Hello world " + kCafe);
    EXPECT_TRUE(log.contains(
        "[vokrun::onnx::moonshine::streaming][WARN] Token budget of 7 reached before the end "
        "token (max_seq_len 448); the transcript may be incomplete"));
    // The transcript must stay out of the info and warning levels. Lower levels are not checked,
    // so it may appear there.
    for (const auto& line : log.lines()) {
      if (line.find("][INFO]") != std::string::npos || line.find("][WARN]") != std::string::npos) {
        EXPECT_EQ(line.find("Hello"), std::string::npos) << line;
      }
    }
  }
  // 1,281 samples: a chunk of 1,280 and one of 1; one frame, a budget of 1.
  auto ids = model.generate(tone(1281));
  ASSERT_TRUE(ids) << ids.error().display();
  EXPECT_EQ(ids->size(), 1u);
  // The budget is 1,281 / 16,000 s × 6.5 = 0.52, rounded up to 1, which leaves room for the
  // opening frame count and nothing else.
  EXPECT_EQ(model.decode_tokens(*ids), "m1");
  // No frame (and no samples at all): no decoder run, no text.
  for (size_t n : {0u, 1279u}) {
    // 1,279 samples are one short of a frame. This must be a success with no ids, not an error.
    auto none = model.generate(tone(n));
    ASSERT_TRUE(none) << n << ": " << none.error().display();
    EXPECT_TRUE(none->empty()) << n;
  }

  auto limited = load_ok("ms_limited");  // max_seq_len 3
  // The model's own limit of 3 is below the budget of 13 for two seconds, so the text stops inside
  // "world", after its third token.
  EXPECT_EQ(text_of(limited, 32000), "m25 Hello wor");
  auto eos = load_ok("ms_eos");
  EXPECT_EQ(text_of(eos, 32000), "m25");
  auto repeat = load_ok("ms_repeat");
  murvelle::testing::LogCapture log;
  // Eight repeats stay in the text and the ninth stops the run without being added. Count and
  // repeats make 9 tokens, below the budget of 13, so it is the repeat check that ends this run.
  EXPECT_EQ(text_of(repeat, 32000), "m25 la la la la la la la la");
  EXPECT_TRUE(log.contains(
      "[vokrun::decode::greedy][WARN] Greedy decode: token 11 repeated 9 consecutive times, "
      "stopping"));
}

TEST(StreamingMoonshine, ChunkByChunkMatchesTheWholeRecording) {
  auto model = load_ok("ms");
  const auto audio = tone(32000);
  StreamingState state = model.new_state();
  // Both buffers have their full size before any audio arrives. ConvolutionBuffersKeepTheirSize
  // checks that they keep it when the network returns another one.
  ASSERT_EQ(state.conv1_buffer.size(), 20u);
  ASSERT_EQ(state.conv2_buffer.size(), 24u);
  int32_t memory = 0;
  // 32,000 is 25 × 1,280, so each subspan is full. With another length the last one would reach
  // past the end of the audio, which subspan does not allow.
  for (size_t at = 0, chunk = 0; at < audio.size(); at += 1280, ++chunk) {
    auto r = model.process_audio_chunk(state, std::span(audio).subspan(at, 1280));
    ASSERT_TRUE(r) << r.error().display();
    if (chunk % 3 == 2) {  // encode as the audio arrives, with the look-back window
      auto fresh = model.encode_pending(state);
      ASSERT_TRUE(fresh) << fresh.error().display();
      // Three chunks give three new frames. The eight calls in the loop encode 24 frames and leave
      // the 25th to the call after it.
      EXPECT_EQ(*fresh, 3);
      memory += *fresh;
    }
  }
  auto last = model.encode_pending(state);
  ASSERT_TRUE(last) << last.error().display();
  EXPECT_EQ(memory + *last, 25);
  EXPECT_EQ(*model.encode_pending(state), 0);  // nothing pending

  // The carried front-end state: counters and the last 79 samples.
  EXPECT_EQ(state.sample_len, 32000);
  EXPECT_EQ(state.frame_count, 25);
  EXPECT_EQ(state.feature_frames, 25);
  EXPECT_EQ(state.pos_offset, 25);
  EXPECT_EQ(std::vector<float>(state.sample_buffer.begin(), state.sample_buffer.end()),
            std::vector<float>(audio.end() - 79, audio.end()));
  // 25 frames of 3 values each.
  ASSERT_EQ(state.memory.size(), 75u);
  // The last frame holds its index, its position and a constant. Index and position are both 24
  // only if pos_offset moved on with each encode_pending call; a position that restarted would be
  // smaller.
  EXPECT_EQ((std::vector<float>(state.memory.end() - 3, state.memory.end())),
            (std::vector<float>{24, 24, 1}));

  // The budget is passed by hand here; 13 is what two seconds of audio give in the whole-recording
  // path.
  auto ids = model.decode_state(state, 13);
  ASSERT_TRUE(ids) << ids.error().display();
  EXPECT_EQ(model.decode_tokens(*ids), "m25 Hello world " + kCafe);
  // decode_state fills the cross cache itself when needed; the test makes no call to
  // compute_cross_kv.
  EXPECT_TRUE(state.cross_valid);
  EXPECT_EQ(state.cross_len, 25);
  EXPECT_EQ(state.self_len, 8);  // one position per decoder run, the end token's included
}

TEST(StreamingMoonshine, ConvolutionBuffersKeepTheirSize) {
  auto model = load_ok("ms");
  StreamingState state = model.new_state();
  // Half a frame of audio: no feature comes out, yet the sample count and both convolution buffers
  // must already have moved on.
  auto r = model.process_audio_chunk(state, tone(640));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(state.feature_frames, 0);  // no frame yet
  EXPECT_TRUE(state.features.empty());
  EXPECT_EQ(state.sample_len, 640);
  // conv1 comes back as [1, 5, 3] and is padded with zeros; conv2 as [1, 6, 5] and is cut.
  std::vector<float> conv1(20, 0.0f), conv2(24);
  // 1 × 5 × 3 is 15 values, so the last 5 of the 20 are the zero padding.
  std::fill_n(conv1.begin(), 15, 1.0f);
  // The network returns 30 values in rows of five whose last value is 0. The cut keeps the first
  // 24 in flat order: four whole rows, then four values of the fifth.
  for (size_t i = 0; i < conv2.size(); ++i) conv2[i] = i % 5 == 4 ? 0.0f : 2.0f;
  EXPECT_EQ(state.conv1_buffer, conv1);
  EXPECT_EQ(state.conv2_buffer, conv2);
  // 640 + 1,280 = 1,920 samples cross one frame boundary, and the other 640 wait for more audio.
  ASSERT_TRUE(model.process_audio_chunk(state, tone(1280)));
  EXPECT_EQ(state.feature_frames, 1);
  EXPECT_EQ(state.features, std::vector<float>(4, 0.0f));
  EXPECT_EQ(state.frame_count, 1);
}

TEST(StreamingMoonshine, EncoderWindowLooksBackSixteenFramesPerLayer) {
  struct Case {
    const char* folder;  // depth 2 or 4; the encoder adds the window length to every value
    int32_t window;
  };
  // The window starts 16 × depth frames before the first new one, but not below 0. Depth 2 starts
  // at 60 − 32 = 28 and covers 72 frames; depth 4 would start at 60 − 64 = −4, so it starts at 0
  // and covers all 100.
  for (const Case& c : {Case{"ms_window", 72}, Case{"ms_window4", 100}}) {
    auto model = load_ok(c.folder);
    StreamingState state = model.new_state();
    // Each frame's four values hold its own index, so a window that is off by a frame shows up in
    // the memory.
    for (int j = 0; j < 100; ++j)
      for (int d = 0; d < 4; ++d) state.features.push_back(static_cast<float>(j));
    // The state is built by hand, so its counters must agree with the features: 100 frames held,
    // 60 of them already encoded and given positions.
    state.feature_frames = 100;
    state.encoded_frames = 60;
    state.pos_offset = 60;
    auto fresh = model.encode_pending(state);
    ASSERT_TRUE(fresh) << fresh.error().display();
    EXPECT_EQ(*fresh, 40);
    // Only the 40 new frames reach the memory, at 3 values each; the look-back frames are context
    // and are not stored again.
    ASSERT_EQ(state.memory.size(), 120u);
    for (int i = 0; i < 40; ++i) {
      // For i = 0 and a window of 72 the value is 60 + 72 = 132. The position beside it is 60,
      // without the window.
      EXPECT_EQ(state.memory[3 * i], static_cast<float>(60 + i + c.window)) << c.folder << i;
      EXPECT_EQ(state.memory[3 * i + 1], static_cast<float>(60 + i)) << c.folder << i;
    }
    EXPECT_EQ(state.encoded_frames, 100);
    EXPECT_EQ(state.pos_offset, 100);
    // The new frames have no cross K/V yet, so the cache must not count as valid until the next
    // decode.
    EXPECT_FALSE(state.cross_valid);
  }
}

TEST(StreamingMoonshine, ConfigReading) {
  const std::string base = R"("depth": 2, "decoder_dim": 3, "vocab_size": 9)";
  // The comma is added only when there is an extra member, since a trailing one would make the
  // JSON invalid.
  auto parse = [&](const std::string& extra) {
    return StreamingConfig::parse("{" + base + (extra.empty() ? "" : ", " + extra) + "}");
  };
  struct Case {
    std::string extra;
    size_t max_seq_len;
    size_t encoder_dim;
  };
  // A value that is not a plain integer counts as absent: 512.0, "8", true, and 2^63, which does
  // not fit a signed 64-bit integer. An absent encoder_dim reads as 0, and an absent or zero
  // max_seq_len becomes 448. Keys are case-sensitive, so Max_Seq_Len is ignored.
  for (const Case& c : {Case{"", 448, 0}, Case{R"("max_seq_len": 0)", 448, 0},
                        Case{R"("max_seq_len": 512.0, "encoder_dim": 8)", 448, 8},
                        Case{R"("max_seq_len": 512, "encoder_dim": "8")", 512, 0},
                        Case{R"("encoder_dim": 9223372036854775808)", 448, 0},
                        Case{R"("encoder_dim": true, "Max_Seq_Len": 3)", 448, 0}}) {
    auto config = parse(c.extra);
    ASSERT_TRUE(config) << c.extra << ": " << config.error().display();
    EXPECT_EQ(config->max_seq_len, c.max_seq_len) << c.extra;
    EXPECT_EQ(config->encoder_dim, c.encoder_dim) << c.extra;
  }
  const std::string zero =
      "config error: Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0";
  // A wrong type, a missing member and a root that is no object all leave a required value at 0,
  // hence one message for the four.
  for (const char* text : {R"({"depth": 2, "decoder_dim": "512", "vocab_size": 9})", "[1, 2]",
                           R"({"depth": 2, "decoder_dim": 3})", "null"}) {
    auto config = StreamingConfig::parse(text);
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(config.error().display(), zero) << text;
  }
  // An integer of the right type but out of range is refused, not replaced by a default as a wrong
  // type is.
  auto negative = parse(R"("d_model_frontend": -1)");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().display(),
            "config error: Invalid streaming config: d_model_frontend must not be negative, got -1");
  // 2^62 fits a signed 64-bit integer, so this one gets past the reading of the type and fails on
  // size.
  auto huge = parse(R"("c1": 4611686018427387904)");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().display(), "config error: Invalid streaming config: c1 is too large");
  auto broken = StreamingConfig::parse("{\n  \"depth\": 2,\n  oops\n}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), EngineError::Kind::Config);
  // The position points at the stray word: the third line, after two spaces.
  EXPECT_NE(broken.error().payload().find("line 3, column 3"), std::string::npos)
      << broken.error().payload();
}

TEST(StreamingMoonshine, TokenTableAndText) {
  // Each token is a length and its bytes. A length byte with the high bit set has a second byte:
  // 0x85 gives 5, and 0x02 adds 2 × 128, together 261.
  std::vector<uint8_t> bytes{0x00, 0x02, 'h', 'i', 0x85, 0x02};
  std::vector<uint8_t> full = bytes;
  full.insert(full.end(), 261, 'x');
  auto tokens = read_tokenizer_bin(full);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0], "");
  EXPECT_EQ(tokens[1], "hi");
  EXPECT_EQ(tokens[2], std::string(261, 'x'));
  // Only 100 of the promised 261 bytes follow. The cut token is dropped and the two before it
  // stay.
  bytes.insert(bytes.end(), 100, 'x');
  EXPECT_EQ(read_tokenizer_bin(bytes).size(), 2u);
  // The table ends inside a two-byte length, after one complete token.
  EXPECT_EQ(read_tokenizer_bin(std::vector<uint8_t>{0x02, 'a', 'b', 0x80}).size(), 1u);

  const std::vector<std::string> table{"",        "<s>", kMark + "Hello", kMark + "world", "<>",
                                       "\xC3",    "\xA9", "<pad>",        kMark,           "ok"};
  struct Case {
    std::vector<int64_t> ids;
    std::string text;
  };
  // Tokens such as <s> and <pad> vanish, but "<>" is ordinary text. Bytes are joined across tokens
  // before the UTF-8 check, so 5 and 6 make one letter, while 6 alone becomes the replacement
  // character. Ids outside the table are skipped, and spaces at both ends are trimmed.
  for (const Case& c : {Case{{1, 2, 3}, "Hello world"}, Case{{9, 4, 0, 7}, "ok<>"},
                        Case{{5, 6}, "\xC3\xA9"}, Case{{6, 9}, "\xEF\xBF\xBDok"},
                        Case{{-1, 10, 99, 9, 8}, "ok"}, Case{{}, ""}})
    EXPECT_EQ(decode_streaming_tokens(table, c.ids), c.text);

  struct Budget {
    size_t samples, max_seq_len, budget;
  };
  // The rule is 6.5 tokens per second, rounded up and capped at max_seq_len: 80 s would give 520
  // and gets 448. Any audio at all gets at least 1.
  for (const Budget& b : {Budget{16000, 448, 7}, Budget{8000, 448, 4}, Budget{100, 448, 1},
                          Budget{960000, 448, 390}, Budget{1280000, 448, 448}, Budget{0, 448, 0}})
    EXPECT_EQ(streaming_token_budget(b.samples, b.max_seq_len), b.budget) << b.samples;
}

TEST(StreamingMoonshine, ComponentFilesAndLoadFailures) {
  {
    Folder folder("ms");
    folder.write("encoder.ort", "an ORT file is preferred to the ONNX one");
    // The copied encoder.onnx still works, so the failure shows that the .ort file was the one
    // opened.
    auto model = StreamingMoonshineModel::load(folder.path());
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().kind(), EngineError::Kind::Inference);
  }
  {
    Folder folder("ms");
    folder.write("adapter.int8.onnx", "only an int8 preference opens this");
    EXPECT_TRUE(StreamingMoonshineModel::load(folder.path()));
    // The same folder loads or fails by the preference alone. FP16 finds no file of its own here
    // and falls back to the plain ones.
    EXPECT_FALSE(StreamingMoonshineModel::load(folder.path(), {Quantization::Int8}));
    EXPECT_TRUE(StreamingMoonshineModel::load(folder.path(), {Quantization::FP16}));
    std::filesystem::remove(folder.path() / "cross_kv.onnx");
    auto missing = StreamingMoonshineModel::load(folder.path(), {Quantization::FP16});
    ASSERT_FALSE(missing);
    // When no candidate exists, the error names the first one tried, so the preference shows in
    // the path.
    EXPECT_EQ(missing.error().display(),
              "model not found: " + (folder.path() / "cross_kv.fp16.ort").string());
    auto plain = StreamingMoonshineModel::load(folder.path());
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().display(), "model not found: " + (folder.path() / "cross_kv.ort").string());
  }
  {
    Folder folder("ms");
    std::filesystem::remove(folder.path() / "tokenizer.bin");
    auto model = StreamingMoonshineModel::load(folder.path());
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().display(),
              "model not found: " + (folder.path() / "tokenizer.bin").string());
    // The byte 0xFF never occurs in UTF-8. This counts as a failure to read the file (Io), not as
    // a malformed config.
    folder.write("streaming_config.json", "{\"depth\": 1, \"decoder_dim\": 1, \"vocab_size\": \xFF}");
    auto not_utf8 = StreamingMoonshineModel::load(folder.path());
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().kind(), EngineError::Kind::Io);
    std::filesystem::remove(folder.path() / "streaming_config.json");
    auto no_config = StreamingMoonshineModel::load(folder.path());
    ASSERT_FALSE(no_config);
    // The tokenizer is missing as well, so the message also shows that the config is looked for
    // first.
    EXPECT_EQ(no_config.error().display(),
              "model not found: " + (folder.path() / "streaming_config.json").string());
  }
  {
    murvelle::testing::LogCapture log;
    ASSERT_TRUE(StreamingMoonshineModel::load(fixture("ms")));
    const std::string target = "[vokrun::onnx::moonshine::streaming][INFO] ";
    EXPECT_TRUE(log.contains(target + "Loading streaming model component: " +
                             (fixture("ms") / "decoder_kv.onnx").string()));
    EXPECT_TRUE(log.contains(target + "Loaded streaming model from \"" + fixture("ms").string() +
                             "\""));
  }
  auto no_tokens = StreamingMoonshineModel::load(fixture("ms_no_tokens"));
  ASSERT_FALSE(no_tokens);
  // An empty token table is refused at load, before any audio is run.
  EXPECT_EQ(no_tokens.error().display(), "config error: No tokens found in tokenizer.bin");
}

TEST(StreamingMoonshine, MalformedModelsAreErrors) {
  struct Case {
    const char* folder;
    std::string display;
  };
  const Case cases[] = {
      {"ms_short_encoder",
       "inference error: Encoder window misaligned: start=0, new_frames=25, total=24"},
      {"ms_no_frame_count", "inference error: Missing output: frame_count_out"},
      {"ms_wide_features",
       "inference error: features has 5 values per frame, expected encoder_dim 4"},
      {"ms_no_v_cross", "inference error: Missing output: v_cross"},
      {"ms_no_logits", "inference error: Missing output: logits"},
      {"ms_short_logits", "inference error: logits holds 80 values, expected at least 85"},
  };
  // These folders load without complaint; the fault appears only when the networks run, so it has
  // to come out of transcribe.
  for (const auto& c : cases) {
    auto model = load_ok(c.folder);
    EXPECT_EQ(text_of(model, 32000), "error: " + c.display) << c.folder;
  }
  auto model = load_ok("ms");
  StreamingState empty = model.new_state();
  auto cross = model.compute_cross_kv(empty);
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().display(), "inference error: Memory is empty, cannot compute cross K/V");
  // With empty memory compute_cross_kv is an error but decode_state is a success without ids, so
  // decode_state has to return before it asks for the cross K/V.
  auto ids = model.decode_state(empty, 10);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

}  // namespace
}  // namespace murvelle::engines::onnx
