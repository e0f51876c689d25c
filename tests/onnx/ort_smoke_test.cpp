// The runtime and the shipped voice-activity model load and run together.
#include <gtest/gtest.h>

#include <onnxruntime_cxx_api.h>

#include <array>
#include <string>
#include <vector>

TEST(OrtSmoke, SileroModelLoadsAndRuns) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
  Ort::SessionOptions options;
  // One thread is enough for a single small block.
  options.SetIntraOpNumThreads(1);
  Ort::Session session(env, MURVELLE_SILERO_MODEL, options);

  Ort::AllocatorWithDefaultOptions alloc;
  std::vector<std::string> inputs;
  for (size_t i = 0; i < session.GetInputCount(); ++i)
    inputs.push_back(session.GetInputNameAllocated(i, alloc).get());
  // The names are checked first because Run below finds its tensors by them.
  EXPECT_EQ(inputs, (std::vector<std::string>{"input", "sr", "h", "c"}));
  std::vector<std::string> outputs;
  for (size_t i = 0; i < session.GetOutputCount(); ++i)
    outputs.push_back(session.GetOutputNameAllocated(i, alloc).get());
  EXPECT_EQ(outputs, (std::vector<std::string>{"output", "hn", "cn"}));

  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<float> audio(512, 0.0f);
  // One batch of 512 samples, which is 32 ms at 16000 Hz.
  std::array<int64_t, 2> audio_shape{1, 512};
  int64_t sr = 16000;
  std::array<int64_t, 1> sr_shape{1};
  // Each state holds 2 x 1 x 64 = 128 floats, matching state_shape; zeros mean no earlier audio.
  std::vector<float> h(2 * 64, 0.0f), c(2 * 64, 0.0f);
  std::array<int64_t, 3> state_shape{2, 1, 64};
  // These tensors use the caller's buffers without copying them, so audio, sr, h and c must live
  // until Run has returned.
  std::array<Ort::Value, 4> values{
      Ort::Value::CreateTensor<float>(mem, audio.data(), audio.size(), audio_shape.data(), 2),
      Ort::Value::CreateTensor<int64_t>(mem, &sr, 1, sr_shape.data(), 1),
      Ort::Value::CreateTensor<float>(mem, h.data(), h.size(), state_shape.data(), 3),
      Ort::Value::CreateTensor<float>(mem, c.data(), c.size(), state_shape.data(), 3)};
  // Names and values are paired by position, so this order must match the values array.
  const char* in_names[] = {"input", "sr", "h", "c"};
  const char* out_names[] = {"output", "hn", "cn"};
  auto result = session.Run(Ort::RunOptions{nullptr}, in_names, values.data(), 4, out_names, 3);
  ASSERT_EQ(result.size(), 3u);
  float p = result[0].GetTensorData<float>()[0];
  EXPECT_GE(p, 0.0f);
  EXPECT_LT(p, 0.5f) << "silence should not read as speech";
}
