#pragma once
// The token table of Moonshine models: the piece of each id from "tokenizer.json", and the
// special ids that never reach the text.
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/engine.hpp"

namespace murvelle::engines::onnx {

class MoonshineTokenizer {
 public:
  // Reads "model.vocab" (piece -> id) and the ids of the "added_tokens" marked special.
  static EngineResult<MoonshineTokenizer> load(const std::filesystem::path& path);
  // The same from the file's text (the reader behind load).
  static EngineResult<MoonshineTokenizer> parse(std::string_view json_text);

  // Special and unknown ids are skipped, "<0xHH>" pieces become bytes, U+2581 a space;
  // lossy UTF-8, and one leading space removed. Ids are taken modulo 2^32.
  std::string decode(std::span<const int64_t> ids) const;

  const std::map<uint32_t, std::string>& vocab() const { return vocab_; }
  const std::vector<uint32_t>& special_ids() const { return special_ids_; }

 private:
  std::map<uint32_t, std::string> vocab_;
  std::vector<uint32_t> special_ids_;  // file order, duplicates kept
};

}  // namespace murvelle::engines::onnx
