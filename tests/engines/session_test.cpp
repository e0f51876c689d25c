// Opening models: file variants, fixed options, accelerator fall-back, declared values,
// metadata, runs and tensors.
#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "engines/onnx/session.hpp"
#include "lib/log_capture.hpp"
#include "test_support.hpp"

namespace murvelle::engines::onnx {
namespace {

namespace fs = std::filesystem;
using testing::fixture;

// Owns a fresh directory for one test and deletes it with its contents on destruction, so files
// made by touch need no cleanup of their own.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable array
    // and not a pointer to a literal. The path member takes its own copy before the array goes out
    // of scope.
    char tmpl[] = "/tmp/engine_session_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // One byte is enough, since the tests that use it look only at whether the file exists, never at
  // its content.
  void touch(const std::string& name) const { std::ofstream(path_ / name) << "x"; }

 private:
  fs::path path_;
};

TEST(ResolveModelFile, VariantOrPlainFile) {
  TempDir dir;
  murvelle::testing::LogCapture log;
  // FP32: the plain path even when nothing exists, without a log line.
  EXPECT_EQ(resolve_model_file(dir.path(), "encoder-model", Quantization::FP32),
            dir.path() / "encoder-model.onnx");
  // Must come before the Int8 call below, which writes a warning into the same capture.
  EXPECT_TRUE(log.lines().empty());

  auto wanted = dir.path() / "encoder-model.int8.onnx";
  // The int8 file is still absent here, so the order of this call and the later touch matters. The
  // plain path comes back although that file does not exist either: falling back does not check
  // it.
  EXPECT_EQ(resolve_model_file(dir.path(), "encoder-model", Quantization::Int8),
            dir.path() / "encoder-model.onnx");
  EXPECT_TRUE(log.contains("[vokrun::onnx::session][WARN] int8 model not found at " +
                           wanted.string() + ", falling back to encoder-model.onnx"));

  dir.touch("encoder-model.int8.onnx");
  EXPECT_EQ(resolve_model_file(dir.path(), "encoder-model", Quantization::Int8), wanted);
  EXPECT_TRUE(log.contains("[vokrun::onnx::session][INFO] Loading int8 model: " + wanted.string()));
  // An int8 file is present by now, but a missing FP16 variant falls back to the plain name and
  // never to another quantization.
  EXPECT_EQ(resolve_model_file(dir.path(), "encoder-model", Quantization::FP16),
            dir.path() / "encoder-model.onnx");
}

TEST(CreateSession, ReadsDeclarationsAndLogsThemInOrder) {
  murvelle::testing::LogCapture log;
  auto session = create_onnx_session(fixture("tiny.onnx"));
  ASSERT_TRUE(session) << session.error().display();
  ASSERT_EQ(session->inputs().size(), 2u);
  EXPECT_EQ(session->input_names(), (std::vector<std::string>{"audio", "lengths"}));
  const ValueInfo* audio = session->input("audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->element_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  // A dimension without a fixed size is reported as -1. The symbols run parallel to the shape: the
  // open second dimension is named N, and the fixed first one has an empty string.
  EXPECT_EQ(audio->shape, (std::vector<int64_t>{1, -1}));
  EXPECT_EQ(audio->symbols, (std::vector<std::string>{"", "N"}));
  EXPECT_EQ(session->input("lengths")->element_type, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  // Lookup by name is case-sensitive and gives a null pointer when nothing matches.
  EXPECT_EQ(session->input("Audio"), nullptr);

  std::vector<std::string> model_lines;
  // Opening a session may log other lines as well; only the declarations are kept. Comparing the
  // whole list then checks their order, inputs before outputs, and that none is repeated.
  for (const auto& l : log.lines())
    if (l.find("] Model ") != std::string::npos) model_lines.push_back(l);
  EXPECT_EQ(model_lines,
            (std::vector<std::string>{
                "[vokrun::onnx::session][INFO] Model input: name=audio, type=Tensor { type: f32, "
                "shape: [1, -1], symbols: [\"\", \"N\"] }",
                "[vokrun::onnx::session][INFO] Model input: name=lengths, type=Tensor { type: "
                "i64, shape: [1], symbols: [\"\"] }",
                "[vokrun::onnx::session][INFO] Model output: name=scores, type=Tensor { type: "
                "f32, shape: [1, -1], symbols: [\"\", \"N\"] }"}));
}

TEST(CreateSession, FailuresAreInferenceErrors) {
  auto missing = fixture("absent.onnx");
  auto a = create_onnx_session(missing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display(), "inference error: File at `" + missing.string() + "` does not exist");
  auto b = create_onnx_session(fixture("broken.onnx"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), EngineError::Kind::Inference);
  // The text for a damaged file comes from the runtime, so the test asks only that some text is
  // passed on and does not pin its wording.
  EXPECT_FALSE(b.error().payload().empty());
  // A thread count of 0 counts as none; a given count is accepted.
  EXPECT_TRUE(create_onnx_session(fixture("tiny.onnx"), 0u));
  EXPECT_TRUE(create_onnx_session(fixture("tiny.onnx"), 1u));
}

TEST(CreateSession, AcceleratorChoiceOnlyWarnsAndRunsOnCpu) {
  struct Case {
    OnnxAccelerator choice;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {OnnxAccelerator::Auto, ""},
      {OnnxAccelerator::Cpu, ""},
      {OnnxAccelerator::Cuda,
       "Accelerator set to CUDA but ort-cuda feature is not enabled; falling back to CPU"},
      {OnnxAccelerator::DirectMl,
       "Accelerator set to DirectML but ort-directml feature is not enabled; falling back to CPU"},
      {OnnxAccelerator::Rocm,
       "Accelerator set to ROCm but ort-rocm feature is not enabled; falling back to CPU"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps one choice's warnings out of the next count.
    murvelle::testing::LogCapture log;
    // The choice is global and is read when a session is created, so it has to be set before both
    // calls.
    set_onnx_accelerator(c.choice);
    auto first = create_onnx_session(fixture("tiny.onnx"));
    auto second = create_onnx_session(fixture("tiny.onnx"));
    // Restored before the first assertion: a failing ASSERT leaves the test at once, and the
    // choice would otherwise leak into later tests.
    set_onnx_accelerator(OnnxAccelerator::Auto);
    ASSERT_TRUE(first && second);
    size_t warnings = 0;
    // The comparison yields a bool, which adds 1 for a warning line and 0 for any other.
    for (const auto& l : log.lines()) warnings += l.find("][WARN]") != std::string::npos;
    if (c.warning.empty()) {
      EXPECT_EQ(warnings, 0u) << accelerator_text(c.choice);
    } else {
      EXPECT_EQ(warnings, 2u) << "one warning per session creation";
      EXPECT_TRUE(log.contains("[vokrun::onnx::session][WARN] " + c.warning));
    }
    // The session runs on the CPU provider whatever the choice.
    std::array<float, 3> audio{1, 2, 3};
    std::array<int64_t, 2> shape{1, 3};
    RunInputs inputs;
    // The model also declares an input named lengths, but the run is expected to succeed with
    // audio alone. The scores are the samples doubled: 1, 2, 3 become 2, 4, 6.
    inputs.add("audio", *borrow_tensor<float>(audio, shape));
    auto out = first->run(inputs);
    ASSERT_TRUE(out) << out.error().display();
    auto scores = out->get<float>("scores");
    ASSERT_TRUE(scores);
    EXPECT_EQ(std::vector<float>(scores->data.begin(), scores->data.end()),
              (std::vector<float>{2, 4, 6}));
  }
}

TEST(Metadata, ReadersFollowTheirRules) {
  auto session = create_onnx_session(fixture("tiny.onnx"));
  ASSERT_TRUE(session);
  // The readers return two layers: the outer one holds a failure, the inner optional says whether
  // a value was found. The star removes the outer layer only.
  EXPECT_EQ(*read_model_metadata(*session, "vocab_size"), "10");
  // A key stored with an empty value reads the same as an absent key.
  EXPECT_EQ(*read_model_metadata(*session, "empty"), std::nullopt);
  EXPECT_EQ(*read_model_metadata(*session, "nothing"), std::nullopt);
  // The explicit length keeps the zero byte inside the key; built from the bare literal, the view
  // would end after "voc". Such a key is simply not found.
  EXPECT_EQ(*read_model_metadata(*session, std::string_view("voc\0ab", 6)), std::nullopt);

  EXPECT_EQ(*read_metadata_int(*session, "plus", std::nullopt), 14);
  EXPECT_EQ(*read_metadata_int(*session, "minus", std::nullopt), -7);
  // An empty value counts as absent here too, so the default is used instead of a parse error.
  EXPECT_EQ(*read_metadata_int(*session, "empty", 7), 7);
  EXPECT_EQ(*read_metadata_int(*session, "nothing", std::nullopt), std::nullopt);
  struct Bad {
    const char* key;
    const char* display;
  };
  const Bad bad[] = {
      {"spaced", "config error: failed to parse 'spaced': invalid digit found in string"},
      {"word", "config error: failed to parse 'word': invalid digit found in string"},
      {"big", "config error: failed to parse 'big': number too large to fit in target type"},
  };
  for (const auto& b : bad) {
    // A default of 3 is offered and must be ignored: it stands in for a missing value, not for one
    // that cannot be parsed.
    auto r = read_metadata_int(*session, b.key, 3);
    ASSERT_FALSE(r) << b.key;
    EXPECT_EQ(r.error().display(), b.display);
  }

  auto floats = read_metadata_floats(*session, "floats");
  // Both layers are tested, first for success and then for presence, before the double star below
  // reads the list.
  ASSERT_TRUE(floats && *floats);
  EXPECT_EQ(**floats, (std::vector<float>{1.5f, -2.0f, 0.3f}));
  EXPECT_EQ(*read_metadata_floats(*session, "nothing"), std::nullopt);
  // One empty item spoils the whole list; no partial result is returned.
  auto gap = read_metadata_floats(*session, "gap");
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().display(),
            "config error: failed to parse floats in 'gap': cannot parse float from empty string");
}

TEST(Parsers, IntegerAndFloatTexts) {
  EXPECT_EQ(parse_i32("-2147483648"), -2147483648);
  EXPECT_EQ(parse_i32("2147483647"), 2147483647);
  // One below the smallest 32-bit value. Too small and too large have separate messages, and an
  // empty text differs again from a lone sign.
  EXPECT_EQ(parse_i32("-2147483649").error(), "number too small to fit in target type");
  EXPECT_EQ(parse_i32("").error(), "cannot parse integer from empty string");
  EXPECT_EQ(parse_i32("+").error(), "invalid digit found in string");
  EXPECT_EQ(parse_f32("+1.25"), 1.25f);
  // Magnitudes outside the float range are not errors: a huge one becomes infinity and a tiny one
  // zero.
  EXPECT_EQ(parse_f32("1e60"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(parse_f32("1e-60"), 0.0f);
  EXPECT_FALSE(parse_f32("1.5x"));
  EXPECT_FALSE(parse_f32("++1"));
  // The C library's strtof would take this as hexadecimal 16, so the parser needs rules stricter
  // than that.
  EXPECT_FALSE(parse_f32("0x10"));
}

TEST(Run, OutputsByNameAndMissingOutputs) {
  auto session = create_onnx_session(fixture("tiny.onnx"));
  ASSERT_TRUE(session);
  std::array<float, 2> audio{0.5f, -1.0f};
  std::array<int64_t, 2> shape{1, 2};
  RunInputs inputs;
  inputs.add("audio", *copy_tensor<float>(audio, shape));
  auto out = session->run(inputs);
  ASSERT_TRUE(out);
  // An unknown output name is reported when the output is fetched, after a run that itself
  // succeeded.
  EXPECT_EQ(out->get<float>("logits").error().display(), "inference error: Missing output: logits");
  auto wrong = out->get<int64_t>("scores");
  ASSERT_FALSE(wrong);
  // The stored type is named first and the requested one second.
  EXPECT_EQ(wrong.error().payload(), "Cannot extract tensor of f32 as i64");
  // A run the runtime refuses (wrong input name) is an Inference error, not an exception.
  RunInputs bad;
  bad.add("nope", *copy_tensor<float>(audio, shape));
  auto refused = session->run(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Inference);
}

TEST(Tensors, ShapesAreCheckedBeforeAnythingIsAllocated) {
  std::array<float, 4> data{1, 2, 3, 4};
  // The products decide: 2 * 2 matches the four values, 3 * 2 does not, and 2^40 * 2^40 overflows
  // 64 bits, so the multiplication itself must be checked. A zero among the sizes makes the count
  // 0, which is valid.
  const int64_t good[] = {2, 2}, wrong[] = {3, 2}, negative[] = {-1, 4},
                huge[] = {int64_t{1} << 40, int64_t{1} << 40}, empty_dim[] = {0, 8, 1, 52};
  EXPECT_TRUE(borrow_tensor<float>(data, good));
  EXPECT_FALSE(borrow_tensor<float>(data, wrong));
  EXPECT_FALSE(borrow_tensor<float>(data, negative));
  EXPECT_FALSE(zero_tensor<float>(huge));
  // 2^30 * 4 is 2^32 elements, a count that fits in 64 bits but would need 16 GiB as floats. It is
  // refused as well.
  EXPECT_FALSE(Array<float>::zeros({int64_t{1} << 30, 4}));

  // Zero-length and zero-dimension tensors exist.
  auto zero_len = zero_tensor<float>(empty_dim);
  ASSERT_TRUE(zero_len);
  auto zv = tensor_view<float>(*zero_len);
  ASSERT_TRUE(zv);
  EXPECT_EQ(zv->shape, (std::vector<int64_t>{0, 8, 1, 52}));
  EXPECT_TRUE(zv->data.empty());
  EXPECT_TRUE(borrow_tensor<float>(std::span<float>(), empty_dim));
  std::array<int64_t, 1> offset{9};
  // An empty shape means a scalar: the product of no sizes is 1, so exactly one value is required.
  auto scalar = copy_tensor<int64_t>(offset, {});
  ASSERT_TRUE(scalar);
  auto sv = tensor_view<int64_t>(*scalar);
  ASSERT_TRUE(sv);
  EXPECT_TRUE(sv->shape.empty());
  EXPECT_EQ(sv->data[0], 9);
  std::array<bool, 1> flag{true};
  const int64_t one[] = {1};
  // The call and the arrow bind tighter than the leading star, so the star reads the bool behind
  // the pointer. The temporary tensor lives until the end of the full expression, which keeps that
  // pointer valid.
  EXPECT_TRUE(*tensor_view<bool>(*copy_tensor<bool>(flag, one))->data.data());
}

TEST(Tensors, PermuteSliceAndReshape) {
  // [B=1, D=2, T=3] -> [B, T, D]
  Array<float> a{{1, 2, 3}, {0, 1, 2, 10, 11, 12}};
  // Entry i names the source axis that becomes axis i of the result. Output [0][1][1] is therefore
  // input [0][1][1] = 11, the fourth value below.
  const size_t axes[] = {0, 2, 1};
  auto p = permute(a.view(), axes);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->shape, (std::vector<int64_t>{1, 3, 2}));
  EXPECT_EQ(p->data, (std::vector<float>{0, 10, 1, 11, 2, 12}));
  // Slicing fixes the first axis and drops it, leaving {3, 2}. That axis has size 1, so index 1 is
  // already out of range.
  auto item = p->view().slice0(0);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->shape, (std::vector<int64_t>{3, 2}));
  EXPECT_FALSE(p->view().slice0(1));
  // 4 * 2 is 8, but the array holds 6 values; a reshape may not change the count.
  EXPECT_FALSE(a.view().reshaped({4, 2}));
  EXPECT_TRUE(a.view().reshaped({6}));
  // Axis 0 appears twice and axis 2 not at all, so this is no permutation.
  const size_t bad_axes[] = {0, 0, 1};
  EXPECT_FALSE(permute(a.view(), bad_axes));
}

}  // namespace
}  // namespace murvelle::engines::onnx
