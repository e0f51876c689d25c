/*
 * The returned callable holds its own library handle and uses the GGUF reader's list only when the
 * library gives no answer of its own.
 */
#include "managers/transcription/architecture_query.hpp"

#include "catalog/gguf.hpp"

namespace murvelle::transcription {

managers::model::ArchitectureQuery library_architecture_query(LibraryPtr library) {
  if (!library) return [](const std::string&) { return false; };
  return [library = std::move(library)](const std::string& architecture) {
    return library->runs_architecture(architecture).value_or(catalog::is_supported_architecture(architecture));
  };
}

}  // namespace murvelle::transcription
