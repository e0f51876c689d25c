// Cohere models scripted to answer the prompt's language word, then "one two three" in a loop
// for one token per 0.1 s of audio (plus one), then the end token; an offset that does not
// match the tokens fed, caches not carried over or a row other than the last position turn
// the answer into "BAD".
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engines/onnx/cohere/cohere.hpp"
#include "lib/log_capture.hpp"
#include "test_support.hpp"

namespace murvelle::engines::onnx {
namespace {

using testing::fixture;
using testing::tone;

// Checks the Cohere engine on scripted fixture models: the text for each language and length, the
// choice of files and tensor names, the prompt, the errors and the limit on new tokens. Since the
// script fixes how many tokens an input yields, the tests can predict both the words and the
// number of model runs. Runs are read from a counter that outlives a single call, so the tests
// compare its value before and after. This helper counts log lines, which shows that a warning
// came once or not at all.
size_t count_prefixed(murvelle::testing::LogCapture& log, std::string_view prefix) {
  size_t n = 0;
  for (const auto& line : log.lines())
    if (line.starts_with(prefix)) ++n;
  return n;
}

TEST(Cohere, TranscribesTheScriptedWords) {
  struct Case {
    const char* folder;
    const char* language;
    size_t samples;
    const char* text;
  };
  // 1600 samples are 0.1 s, so 16000 give 10 + 1 tokens: "hello" and ten words of the loop. With
  // 1599 samples the tenth is not complete and only the language word is left.
  const Case cases[] = {
      {"coh_root", "en", 16000, "hello one two three one two three one two three one"},
      {"coh_root", "auto", 1600, "hello one"},
      {"coh_root", "zh-Hant", 1600, "ni one"},
      {"coh_root", "zh-Hans", 1599, "ni"},  // samples reach the encoder unpadded
      {"coh_root", "fr", 3200, "bonjour one two"},
      {"coh_root", "de", 1600, "hello one"},  // no token for it: en
      {"coh_root", "", 1600, "hello one"},
      {"coh_alias", "en", 1600, "hello one"},
      {"coh_precedence", "en", 1600, "hello one"},
      {"coh_no_eos", "en", 1600, "hello one"},  // id 3 still ends the decode
      {"coh_no_emo", "en", 1600, "hello one"},  // an eight-id prompt
      {"coh_first_eos", "en", 16000, ""},
      {"coh_no_v_cache_eos", "en", 16000, ""},  // the missing cache is never needed
  };
  // One load per folder; transcriptions share nothing between calls.
  std::map<std::string, CohereModel> models;
  for (const auto& c : cases) {
    // The coh_root cases share one model, so a language or cache left over from one call would
    // spoil the text of the next.
    auto it = models.find(c.folder);
    if (it == models.end()) {
      auto model = CohereModel::load(fixture(c.folder));
      ASSERT_TRUE(model) << c.folder << ": " << model.error().display();
      it = models.emplace(c.folder, std::move(*model)).first;
    }
    auto r = it->second.transcribe(tone(c.samples), c.language);
    ASSERT_TRUE(r) << c.folder << ": " << r.error().display();
    EXPECT_EQ(r->text, c.text) << c.folder << " " << c.language << " " << c.samples;
    EXPECT_FALSE(r->segments);
  }
}

TEST(Cohere, LoadsWhatTheFolderDeclares) {
  auto root = CohereModel::load(fixture("coh_root"));
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_EQ(root->encoder().path(), fixture("coh_root") / "cohere-encoder.int8.onnx");
  EXPECT_EQ(root->encoder_input_name(), "audio");
  EXPECT_EQ(root->eos_token_id(), 3u);
  // The vocabulary is indexed by id and token_to_id is its reverse. Pieces keep their leading
  // space in both, so a lookup needs " hello", not "hello".
  EXPECT_EQ(root->vocabulary()[13], " hello");
  EXPECT_EQ(root->token_to_id().at(" hello"), 13);
  EXPECT_FALSE(root->token_to_id().contains(""));

  auto alias = CohereModel::load(fixture("coh_alias"));
  ASSERT_TRUE(alias) << alias.error().display();
  EXPECT_EQ(alias->decoder().path(), fixture("coh_alias") / "onnx/decoder_model_merged.int8.onnx");
  const std::vector<std::string> declared{"input_ids",         "past_key_values.key",
                                          "past_key_values.value", "encoder_kv_cache.key",
                                          "encoder_kv_cache.value", "cache_position"};
  EXPECT_EQ(alias->decoder_input_names(), declared);
  // resolve has to put each declared name into its own role; the list is compared in the order
  // tokens, self key, self value, cross key, cross value, offset.
  const auto names = CohereDecoderNames::resolve(alias->decoder_input_names());
  EXPECT_EQ(std::vector<std::string>({names.tokens, names.self_k, names.self_v, names.cross_k,
                                      names.cross_v, names.offset}),
            declared);

  // The first name in the folder itself wins over the second name and the "onnx" subfolder.
  auto first = CohereModel::load(fixture("coh_precedence"));
  ASSERT_TRUE(first) << first.error().display();
  // The input name tells which of the candidate encoders was loaded.
  EXPECT_EQ(first->encoder_input_name(), "samples_in");
  EXPECT_EQ(first->vocabulary().size(), root->vocabulary().size());
}

TEST(Cohere, InputNamesPreferTheFirstDeclared) {
  struct Case {
    std::vector<std::string> declared;
    const char* expected;
  };
  const std::string_view alternatives[] = {"past_key_values", "past_key_values.key"};
  // The preferred name wins if it is declared. Otherwise the order of the alternatives decides,
  // not that of the declaration: the second case declares "past_key_values.key" first and still
  // gets "past_key_values". With nothing declared the preferred name comes back unchanged.
  const Case cases[] = {
      {{"in_n_layer_self_k_cache", "past_key_values"}, "in_n_layer_self_k_cache"},
      {{"past_key_values.key", "past_key_values"}, "past_key_values"},
      {{"x", "past_key_values.key"}, "past_key_values.key"},
      {{}, "in_n_layer_self_k_cache"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_input_name(c.declared, "in_n_layer_self_k_cache", alternatives), c.expected);
}

TEST(Cohere, PromptFollowsTheLanguage) {
  auto model = CohereModel::load(fixture("coh_root"));
  ASSERT_TRUE(model) << model.error().display();
  // Both Chinese variants share "zh". Whatever has no token of its own falls back to "en", and so
  // does a name already written with its marks.
  const std::pair<const char*, const char*> languages[] = {
      {"auto", "en"}, {"en", "en"}, {"zh-Hans", "zh"}, {"zh-Hant", "zh"}, {"zh", "zh"},
      {"fr", "fr"},   {"de", "en"}, {"", "en"},        {"<|en|>", "en"}};
  for (const auto& [given, resolved] : languages)
    EXPECT_EQ(model->resolve_language(given), resolved) << given;
  // The language id stands twice in a row, 7 7 for en and 8 8 for zh; the other seven ids do not
  // depend on the language.
  EXPECT_EQ(model->prompt_tokens("en"), (std::vector<int64_t>{4, 5, 6, 7, 7, 9, 10, 11, 12}));
  EXPECT_EQ(model->prompt_tokens("zh"), (std::vector<int64_t>{4, 5, 6, 8, 8, 9, 10, 11, 12}));

  auto no_emo = CohereModel::load(fixture("coh_no_emo"));
  ASSERT_TRUE(no_emo) << no_emo.error().display();
  murvelle::testing::LogCapture log;
  auto runs = session_run_time().runs;
  // Empty audio succeeds before the prompt is built, so even the warning about the missing piece
  // must not appear yet.
  ASSERT_TRUE(no_emo->transcribe({}, "en"));  // nothing built, run or logged
  EXPECT_EQ(count_prefixed(log, "[vokrun::onnx::cohere][WARN]"), 0u);
  EXPECT_EQ(session_run_time().runs, runs);
  ASSERT_TRUE(no_emo->transcribe(tone(1600), "en"));
  // The encoder, then one decoder run for the whole prompt and one per token to the end.
  EXPECT_EQ(session_run_time().runs - runs, 1u + 3u);
  EXPECT_TRUE(log.contains(
      "[vokrun::onnx::cohere][WARN] Prompt token not found in vocab: <|emo:undefined|>"));
  EXPECT_EQ(count_prefixed(log, "[vokrun::onnx::cohere][WARN]"), 1u);
  EXPECT_EQ(no_emo->prompt_tokens("en").size(), 8u);
}

TEST(Cohere, MissingFilesAreNamed) {
  struct Case {
    const char* folder;
    const char* missing;
  };
  // The message names the int4 file of the part that was not found. A folder that does not exist
  // is reported through its encoder, so that is looked for before the decoder and the vocabulary.
  const Case cases[] = {{"coh_int4_only", "cohere-encoder.int4.onnx"},
                        {"coh_no_decoder", "cohere-decoder.int4.onnx"},
                        {"coh_no_vocab", "tokens.txt"},
                        {"no_such_folder", "cohere-encoder.int4.onnx"}};
  for (const auto& c : cases) {
    auto model = CohereModel::load(fixture(c.folder));
    ASSERT_FALSE(model) << c.folder;
    EXPECT_EQ(model.error().display(),
              "model not found: " + (fixture(c.folder) / c.missing).string());
  }
  // Here the files are found but cannot be used: a broken decoder is an inference error, a token
  // id that is too large an I/O error.
  auto broken = CohereModel::load(fixture("coh_broken_decoder"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), EngineError::Kind::Inference);
  auto huge = CohereModel::load(fixture("coh_huge_id"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), EngineError::Kind::Io);
}

TEST(Cohere, MalformedModelsFailTheTranscription) {
  struct Case {
    const char* folder;
    const char* display;  // nullptr: the runtime's own message
  };
  // These folders all load; the fault shows once the models run or the prompt is built. A missing
  // self cache output matters only when another step needs it, which is why a similar folder that
  // ends at once passes in the first test.
  const Case cases[] = {
      {"coh_empty_prompt",
       "inference error: Cohere prompt is empty: the vocabulary holds none of the prompt "
       "tokens"},
      {"coh_flat_logits", "inference error: ShapeError/IncompatibleShape: incompatible shapes"},
      {"coh_empty_logits",
       "inference error: Cohere decoder returned logits of shape [1, 9, 0] with no scores to "
       "choose from"},
      {"coh_no_logits", "inference error: Missing logits output"},
      {"coh_no_v_cache", "inference error: Missing expected output: out_n_layer_self_v_cache"},
      {"coh_no_cross_v", "inference error: Missing expected output: n_layer_cross_v"},
      {"coh_short_cache", nullptr},  // a cache that does not fit the bound buffer
  };
  for (const auto& c : cases) {
    auto model = CohereModel::load(fixture(c.folder));
    ASSERT_TRUE(model) << c.folder << ": " << model.error().display();
    auto r = model->transcribe(tone(16000), "en");
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Inference) << c.folder;
    // The wording of the runtime's own message is not fixed here, so that case checks the kind of
    // error only.
    if (c.display) {
      EXPECT_EQ(r.error().display(), c.display) << c.folder;
    }
  }
}

TEST(Cohere, TokenBudgetKeepsWhatFits) {
  auto model = CohereModel::load(fixture("coh_root"));
  ASSERT_TRUE(model) << model.error().display();
  murvelle::testing::LogCapture log;
  // 60 s would take 601 tokens; 512 are generated and kept.
  const auto before = session_run_time().runs;
  // 960000 samples / 1600 + 1 = 601 tokens. The prompt run yields the first token and 511 more
  // runs the rest; the last token is not fed back, so the decoder runs as often as there are
  // tokens.
  auto r = model->transcribe(tone(60 * 16000), "en");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(session_run_time().runs - before, 1 + kCohereMaxNewTokens);  // encoder once
  std::istringstream words(r->text);
  std::vector<std::string> split{std::istream_iterator<std::string>(words), {}};
  ASSERT_EQ(split.size(), kCohereMaxNewTokens);
  EXPECT_EQ(split.front(), "hello");
  // 511 = 3 * 170 + 1, so the loop has just started again at "one".
  EXPECT_EQ(split.back(), "one");  // the 511th chain word
  EXPECT_TRUE(log.contains(
      "[vokrun::onnx::cohere][WARN] Cohere decode stopped at its limit of 512 new tokens; the "
      "transcript may miss the end of the recording"));

  // A prompt that fills the caches leaves no room: nothing is run.
  auto encoding = model->encode(tone(1600));
  ASSERT_TRUE(encoding) << encoding.error().display();
  std::vector<int64_t> long_prompt(1025, 4);
  // Calls decode directly because transcribe builds its own prompt. The result is an empty list,
  // not an error.
  auto none = model->decode(*encoding, long_prompt);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace murvelle::engines::onnx
