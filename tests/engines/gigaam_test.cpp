// GigaAM models scripted to emit "ok" first when the features arrive as [1, 64, lengths],
// then fixed tokens for ceil(lengths / 4) frames.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engines/onnx/gigaam/gigaam.hpp"
#include "support/temp_dir.hpp"
#include "test_support.hpp"

namespace murvelle::engines::onnx {
namespace {

using testing::fixture;
using testing::tone;

// The vocabulary shipped for old single-file models: space, а…я without ё, then the blank.
TEST(GigaAm, ShippedVocabularyLoadsWithTheModel) {
  murvelle::testing::TempDir temp("gigaam_shipped");
  const auto dir = temp / "giga-am-v3-int8";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(fixture("ga_plain") / "model.onnx", dir / "model.int8.onnx");
  std::filesystem::copy_file(
      std::filesystem::path(MURVELLE_INSTALL_ROOT) / "resources/models/gigaam_vocab.txt",
      dir / "vocab.txt");
  auto model = GigaAmModel::load(dir);
  ASSERT_TRUE(model) << model.error().display();
  const auto& tokens = model->vocabulary().tokens;
  ASSERT_EQ(tokens.size(), 34u);
  EXPECT_EQ(model->blank_idx(), 33);
  EXPECT_EQ(tokens[0], " ");
  EXPECT_EQ(tokens[1], "\u0430");
  EXPECT_EQ(tokens[6], "\u0435");  // е, with no ё after it
  EXPECT_EQ(tokens[7], "\u0436");
  EXPECT_EQ(tokens[32], "\u044F");
  const int64_t ids[] = {5, 1, 0, 14, 6, 19};
  EXPECT_EQ(join_vocabulary_pieces(collect_vocabulary_pieces(ids, model->vocabulary())),
            "\u0434\u0430 \u043D\u0435\u0442");
}

TEST(GigaAm, TranscribesWithImplicitOrDeclaredBlank) {
  struct Case {
    const char* folder;
    int64_t blank;
    size_t samples;
    const char* text;
  };
  // Frames 0-5: ok, при, вет, <unk>, an id beyond the vocabulary, вет. With "<blk>" at 4
  // the вет column is the blank; without one the blank is column 10, just past the entries.
  const Case cases[] = {{"ga_plain", 10, 16000, "ok приветвет"},
                        {"ga_blank", 4, 16000, "ok при"},
                        {"ga_plain", 10, 320, "ok"},
                        {"ga_plain", 10, 319, ""}};
  for (const auto& c : cases) {
    auto model = GigaAmModel::load(fixture(c.folder));
    ASSERT_TRUE(model) << model.error().display();
    EXPECT_EQ(model->blank_idx(), c.blank);
    EXPECT_EQ(model->mel_config().n_mels, 64u);
    auto r = model->transcribe(tone(c.samples));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->text, c.text) << c.folder << " " << c.samples;
    EXPECT_FALSE(r->segments);
  }
}

TEST(GigaAm, MalformedModelsAreRefused) {
  auto missing_vocab = GigaAmModel::load(fixture("ga_no_vocab"));
  ASSERT_FALSE(missing_vocab);
  EXPECT_EQ(missing_vocab.error().display(),
            "model not found: " + (fixture("ga_no_vocab") / "vocab.txt").string());
  // A file given as the folder: the plain model path formed inside it is reported.
  const auto file = fixture("ga_plain") / "model.onnx";
  auto not_folder = GigaAmModel::load(file);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().display(), "model not found: " + (file / "model.onnx").string());
  auto broken = GigaAmModel::load(fixture("sv_broken"));  // no vocab.txt there either
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), EngineError::Kind::ModelNotFound);

  auto flat = GigaAmModel::load(fixture("ga_flat_output"));
  ASSERT_TRUE(flat) << flat.error().display();
  EXPECT_TRUE(flat->transcribe(tone(319)));  // no run, no error
  auto r = flat->transcribe(tone(16000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Inference);
}

}  // namespace
}  // namespace murvelle::engines::onnx
