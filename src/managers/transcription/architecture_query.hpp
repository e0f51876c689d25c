#pragma once
// What the model registry asks of the speech library: whether it runs a GGUF architecture.
#include "managers/model/model_manager.hpp"
#include "transcribe_library/transcribe_library.hpp"

namespace murvelle::transcription {

// The architectures the speech library runs, as it answers. A library without the query is
// taken at its word for what its GGUF reader accepts; with no library nothing runs.
managers::model::ArchitectureQuery library_architecture_query(LibraryPtr library);

}  // namespace murvelle::transcription
