// The shared engine types: error texts, accelerator choice, log formats.
#include <gtest/gtest.h>

#include <cerrno>

#include "engines/engine.hpp"

namespace murvelle::engines {
namespace {

// Compares the engine helpers' results with exact literal strings, so a change in wording, spacing
// or precision fails here. The tests build values directly and need no fixture or model. The
// accelerator choice is state shared by the whole process, so its test puts it back to Auto at the
// end.
TEST(EngineError, DisplayTexts) {
  struct Case {
    EngineError error;
    std::string display;
  };
  const Case cases[] = {
      {EngineError::model_not_found("/m/model.int8.onnx"), "model not found: /m/model.int8.onnx"},
      {EngineError::inference("Missing output: logits"), "inference error: Missing output: logits"},
      {EngineError::config("Unknown language: fr"), "config error: Unknown language: fr"},
      {EngineError::io("Missing <blk> token in vocabulary"), "Missing <blk> token in vocabulary"},
      {EngineError::io(std::error_code(ENOENT, std::generic_category())),
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(OnnxAccelerator, TextsAndProcessWideChoice) {
  const char* texts[] = {"auto", "cpu", "cuda", "directml", "rocm", "coreml", "webgpu"};
  for (uint8_t i = 0; i < 7; ++i) {
    // The cast ties each text to its enumerator's numeric value, so reordering the enum breaks
    // this table.
    auto a = static_cast<OnnxAccelerator>(i);
    EXPECT_EQ(accelerator_text(a), texts[i]);
    EXPECT_EQ(parse_accelerator(texts[i]), a);
  }
  EXPECT_EQ(parse_accelerator("CUDA"), std::nullopt);
  // Holds only if no earlier test in the process has left another choice set.
  EXPECT_EQ(get_onnx_accelerator(), OnnxAccelerator::Auto);
  set_onnx_accelerator(OnnxAccelerator::Rocm);
  EXPECT_EQ(get_onnx_accelerator(), OnnxAccelerator::Rocm);
  set_onnx_accelerator(OnnxAccelerator::Auto);
}

TEST(LogFormats, DurationsAndLists) {
  using namespace std::chrono;
  // The value is shown in the largest unit that keeps it at 1 or more, with two decimals: 310270
  // µs becomes 310.27ms, not 0.31s.
  EXPECT_EQ(format_duration(milliseconds(1520)), "1.52s");
  EXPECT_EQ(format_duration(microseconds(310270)), "310.27ms");
  EXPECT_EQ(format_duration(nanoseconds(12000)), "12.00µs");
  EXPECT_EQ(format_duration(nanoseconds(800)), "800.00ns");
  const int64_t shape[] = {1, 16, 560};
  EXPECT_EQ(format_list(shape), "[1, 16, 560]");
  EXPECT_EQ(format_list({}), "[]");
}

TEST(Quantization, Suffixes) {
  EXPECT_EQ(quantization_suffix(Quantization::FP32), std::nullopt);
  EXPECT_EQ(quantization_suffix(Quantization::FP16), "fp16");
  EXPECT_EQ(quantization_suffix(Quantization::Int8), "int8");
  EXPECT_EQ(quantization_suffix(Quantization::Int4), "int4");
}

}  // namespace
}  // namespace murvelle::engines
