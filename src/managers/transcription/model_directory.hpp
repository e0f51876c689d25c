#pragma once
// What the transcription manager needs of the model registry. The model manager answers
// it in the application; tests give a small table of their own.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/model_info.hpp"
#include "utils/result.hpp"

namespace murvelle::transcription {

class ModelDirectory {
 public:
  virtual ~ModelDirectory() = default;
  // A copy of the record, or nothing for an unknown id.
  virtual std::optional<catalog::ModelInfo> get_model_info(const std::string& id) const = 0;
  // The model's complete file or folder, or the reason it cannot be used.
  virtual Result<std::filesystem::path> resolve_model_path(const std::string& id) = 0;
  // What the transcription library reports about a model it loaded.
  virtual void update_model_capabilities(const std::string& id, bool streaming, bool translation,
                                         bool language_detection,
                                         std::vector<std::string> languages) = 0;
};

}  // namespace murvelle::transcription
