#pragma once
// The model manager as the transcription manager's model directory, with the path look-up
// that a load starts from.
#include <memory>

#include "managers/model/model_manager.hpp"
#include "managers/transcription/architecture_query.hpp"
#include "managers/transcription/model_directory.hpp"
#include "transcribe_library/transcribe_library.hpp"

namespace murvelle::transcription {

// Where a model's complete file or folder is. Hub models: the cache at the record's
// revision, then at "main", then the models folder (a stale ".partial" beside it is removed
// unless a download of the model is running). Others: the models folder, with no
// ".partial" beside it; folders must be real directories, not links.
Result<std::filesystem::path> resolve_model_path(const managers::model::ModelManager& models,
                                                 const std::string& id);

std::shared_ptr<ModelDirectory> model_directory(std::shared_ptr<managers::model::ModelManager> models);

}  // namespace murvelle::transcription
