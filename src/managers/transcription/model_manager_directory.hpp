#pragma once
// The model manager as the transcription manager's model directory, with the path look-up
// that a load starts from.
#include <memory>

#include "managers/model/model_manager.hpp"
#include "managers/transcription/model_directory.hpp"
#include "managers/transcription/transcribe_library.hpp"

namespace murvelle::transcription {

// Where a model's complete file or folder is. Hub models: the cache at the record's
// revision, then at "main", then the models folder (a stale ".partial" beside it is removed
// unless a download of the model is running). Others: the models folder, with no
// ".partial" beside it; folders must be real directories, not links.
Result<std::filesystem::path> resolve_model_path(const managers::model::ModelManager& models,
                                                 const std::string& id);

// The architectures the speech library runs, as it answers. A library without the query is
// taken at its word for what its GGUF reader accepts; with no library nothing runs.
managers::model::ArchitectureQuery library_architecture_query(LibraryPtr library);

std::shared_ptr<ModelDirectory> model_directory(std::shared_ptr<managers::model::ModelManager> models);

}  // namespace murvelle::transcription
