#pragma once
// The model catalogue compiled into the program, and the registry's view of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/gguf.hpp"
#include "catalog/model_info.hpp"
#include "utils/result.hpp"

namespace murvelle::catalog {

struct QuantFile {
  std::string filename;
  std::string quant;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;
};

struct CatalogCaps {
  bool streaming = false;
  bool translate = false;
  bool lang_detect = false;
};

struct CatalogModel {
  std::string id;
  std::optional<std::string> revision;
  std::string name;
  std::optional<std::string> architecture;
  std::string description;
  std::vector<std::string> languages;
  CatalogCaps capabilities;
  std::optional<float> speed_score;
  std::optional<float> accuracy_score;
  std::vector<QuantFile> files;
  std::optional<std::string> default_quant;
  bool recommended = false;
  std::optional<std::uint32_t> recommended_rank;
};

struct ModelCatalog {
  std::vector<std::string> mirrors;
  std::vector<CatalogModel> models;
};

// Parsed once on first use, immutable afterwards.
const ModelCatalog& CATALOG();
ModelCatalog parse_embedded_catalog();

// Base URL of the model host: built-in downloads and the catalogue mirror.
inline constexpr std::string_view MODEL_HOST_URL = "https://models.murvelle.app";

// The catalog.json text compiled into the program.
std::string_view embedded_catalog_json();

// The strict reader behind parse_embedded_catalog, with the error returned.
Result<ModelCatalog> parse_catalog(std::string_view json);

// parse_catalog, stopping the program with the bundled-catalogue message on error.
ModelCatalog parse_catalog_or_abort(std::string_view json);

struct CatalogEntry {
  ModelSource source;  // always HuggingFaceSource
  std::string id;      // registry id of the default file
  std::string name;
  std::string description;
  std::vector<QuantFile> files;
  GgufMetadata metadata;
  std::optional<std::string> default_quant;
  std::optional<std::uint32_t> recommended_rank;
  float speed_score = 0.0f;
  float accuracy_score = 0.0f;
  bool recommended = false;
  EngineType engine_type = EngineType::TranscribeCpp;

  const std::string& repo_id() const;
  // First file whose quant is default_quant, else the first file; none when empty.
  const QuantFile* default_file() const;
};

const std::vector<CatalogEntry>& CATALOG_ENTRIES();
std::vector<CatalogEntry> build_catalog_entries(const ModelCatalog& catalog);

// Default-file registry id of every ranked entry; a later duplicate id wins.
using RankIndex = std::unordered_map<std::string, std::uint32_t>;
const RankIndex& RECOMMENDED_RANKS();
RankIndex build_recommended_rank_index(const std::vector<CatalogEntry>& entries);

// `quant` null means the entry's default file.
ModelInfo catalog_entry_to_model_info(const CatalogEntry& entry, const QuantFile* quant,
                                      std::uint64_t partial_size, bool downloaded,
                                      bool downloading);

struct CatalogMatch {
  const CatalogEntry* entry;
  const QuantFile* file;
};

std::optional<CatalogMatch> find_catalog_file_by_name(std::string_view filename);
std::optional<CatalogMatch> find_catalog_file_by_hub(std::string_view repo_id,
                                                     std::string_view filename);
bool is_non_default_catalog_quant(std::string_view repo_id, std::string_view filename);

// The same searches over a given entry list.
std::optional<CatalogMatch> find_catalog_file_by_name(const std::vector<CatalogEntry>& entries,
                                                      std::string_view filename);
std::optional<CatalogMatch> find_catalog_file_by_hub(const std::vector<CatalogEntry>& entries,
                                                     std::string_view repo_id,
                                                     std::string_view filename);
bool is_non_default_catalog_quant(const std::vector<CatalogEntry>& entries,
                                  std::string_view repo_id, std::string_view filename);

// 4294967295 when the id has no rank.
std::uint32_t catalog_recommended_rank(std::string_view model_id);

// Mirror fallback of hub downloads: the catalogue model and file of a registry id.
struct CatalogFileRef {
  const CatalogModel* model;
  const QuantFile* file;
};
std::optional<CatalogFileRef> find_catalog_file_for_model_id(std::string_view model_id);

// The sixteen built-in models, in table order.
std::vector<ModelInfo> builtin_models();

// Listing order of the model list (recommended rank, then the rest).
void sort_for_listing(std::vector<ModelInfo>& models);

// The listing order's comparison: whether a goes before b.
bool listing_before(const ModelInfo& a, const ModelInfo& b);

}  // namespace murvelle::catalog
