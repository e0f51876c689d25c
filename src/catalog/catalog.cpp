/*
 * Turns the embedded model catalogue into lookup tables and decides the order in which models are
 * listed. CATALOG parses the JSON, CATALOG_ENTRIES makes one entry per model from it, and
 * RECOMMENDED_RANKS indexes those by id; each is built once, on first use, from the one before.
 * The find functions return pointers into the entries they search, so those must outlive the
 * result. catalog_entry_to_model_info produces the records that sort_for_listing then orders,
 * looking up their ranks by id.
 */
#include "catalog/catalog.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace murvelle::catalog {

namespace {

// Takes the file whose quant matches the default, or else the first one: with files Q4 and Q8 and
// a default of Q5 the result is Q4. It is null only when there are no files.
const QuantFile* default_file_of(const std::vector<QuantFile>& files,
                                 const std::optional<std::string>& default_quant) {
  if (files.empty()) return nullptr;
  if (default_quant) {
    for (const auto& f : files) {
      if (f.quant == *default_quant) return &f;
    }
  }
  return &files.front();
}

}  // namespace

const ModelCatalog& CATALOG() {
  // Function-local static: initialised once, other threads wait for it.
  static const ModelCatalog catalog = parse_embedded_catalog();
  return catalog;
}

ModelCatalog parse_embedded_catalog() { return parse_catalog_or_abort(embedded_catalog_json()); }

ModelCatalog parse_catalog_or_abort(std::string_view json) {
  auto parsed = parse_catalog(json);
  if (!parsed) {
    // A build with a broken catalogue must not start at all.
    std::fprintf(stderr, "bundled catalog.json is valid JSON matching the catalog schema: %s\n",
                 parsed.error().c_str());
    // abort never returns, so past this block parsed is sure to hold a value.
    std::abort();
  }
  return std::move(*parsed);
}

// std::get throws if the source is of another kind. build_catalog_entries sets a Hugging Face
// source each time; for entries from elsewhere, test with get_if first.
const std::string& CatalogEntry::repo_id() const {
  return std::get<HuggingFaceSource>(source).repo_id;
}

const QuantFile* CatalogEntry::default_file() const {
  return default_file_of(files, default_quant);
}

std::vector<CatalogEntry> build_catalog_entries(const ModelCatalog& catalog) {
  std::vector<CatalogEntry> entries;
  entries.reserve(catalog.models.size());
  for (const auto& m : catalog.models) {
    CatalogEntry e;
    const QuantFile* d = default_file_of(m.files, m.default_quant);
    // The id joins repository and default file, as in "org/model/file.gguf". A model without files
    // gets an id that ends in a slash.
    e.id = m.id + "/" + (d ? d->filename : std::string());
    e.source = HuggingFaceSource{m.id, m.revision.value_or("main")};
    e.name = m.name;
    e.description = m.description;
    e.files = m.files;
    e.metadata.architecture = m.architecture;
    e.metadata.languages = m.languages;
    e.metadata.streaming = m.capabilities.streaming;
    e.metadata.translate = m.capabilities.translate;
    e.metadata.lang_detect = m.capabilities.lang_detect;
    e.metadata.unsupported = false;
    e.default_quant = m.default_quant;
    e.recommended_rank = m.recommended_rank;
    // Catalogue scores are divided by 100, so 85 becomes 0.85, the scale the built-in table uses.
    // A missing score becomes 0 and sorts behind positive ones.
    e.speed_score = m.speed_score ? *m.speed_score / 100.0f : 0.0f;
    e.accuracy_score = m.accuracy_score ? *m.accuracy_score / 100.0f : 0.0f;
    e.recommended = m.recommended;
    e.engine_type = EngineType::TranscribeCpp;
    entries.push_back(std::move(e));
  }
  return entries;
}

// The vector is never changed after it is built, so pointers into it stay valid while the program
// runs.
const std::vector<CatalogEntry>& CATALOG_ENTRIES() {
  static const std::vector<CatalogEntry> entries = build_catalog_entries(CATALOG());
  return entries;
}

RankIndex build_recommended_rank_index(const std::vector<CatalogEntry>& entries) {
  RankIndex index;
  for (const auto& e : entries) {
    // Entries without a rank are left out. If two entries share an id, the later rank replaces the
    // earlier.
    if (e.recommended_rank) index[e.id] = *e.recommended_rank;
  }
  return index;
}

const RankIndex& RECOMMENDED_RANKS() {
  static const RankIndex index = build_recommended_rank_index(CATALOG_ENTRIES());
  return index;
}

ModelInfo catalog_entry_to_model_info(const CatalogEntry& entry, const QuantFile* quant,
                                      std::uint64_t partial_size, bool downloaded,
                                      bool downloading) {
  const QuantFile* d = entry.default_file();
  // File names are compared, not addresses, so a copy of the default QuantFile still counts as
  // default. A null quant counts too, which is why the name below may read quant->quant in its
  // other branch.
  const bool is_default = quant == nullptr || d == nullptr || quant->filename == d->filename;
  const auto* hf = std::get_if<HuggingFaceSource>(&entry.source);

  ModelInfo info;
  // For the default file this equals the id made by build_catalog_entries, so its rank is found.
  // Other files get an id of their own, which has no entry in the rank index.
  info.id = (quant && hf) ? hf->repo_id + "/" + quant->filename : entry.id;
  info.name = is_default ? entry.name : entry.name + " (" + quant->quant + ")";
  info.description = entry.description;
  info.filename = quant ? quant->filename : std::string();
  info.source = entry.source;
  info.supported_languages = entry.metadata.languages
                                 ? normalize_language_codes(*entry.metadata.languages)
                                 : std::vector<std::string>{};
  info.size_mb = quant ? bytes_to_mb(quant->size_bytes) : 0;
  info.partial_size = partial_size;
  info.is_downloaded = downloaded;
  info.is_downloading = downloading;
  info.accuracy_score = entry.accuracy_score;
  info.speed_score = entry.speed_score;
  info.is_directory = false;
  info.is_custom = false;
  info.engine_type = entry.engine_type;
  info.supports_translation = entry.metadata.translate.value_or(false);
  info.supports_streaming = entry.metadata.streaming.value_or(false);
  info.supports_language_detection = entry.metadata.lang_detect.value_or(false);
  // Other quants of a recommended model are not marked, so the recommendation appears on the
  // default file alone.
  info.is_recommended = entry.recommended && is_default;
  // Counted after normalisation. With one language, or none stated, there is nothing to choose
  // between.
  info.supports_language_selection = info.supported_languages.size() >= 2;
  return info;
}

// If several repositories hold a file of this name, the first in catalogue order is returned. Use
// the lookup by hub when the repository is known.
std::optional<CatalogMatch> find_catalog_file_by_name(const std::vector<CatalogEntry>& entries,
                                                      std::string_view filename) {
  for (const auto& e : entries) {
    for (const auto& f : e.files) {
      if (f.filename == filename) return CatalogMatch{&e, &f};
    }
  }
  return std::nullopt;
}

std::optional<CatalogMatch> find_catalog_file_by_hub(const std::vector<CatalogEntry>& entries,
                                                     std::string_view repo_id,
                                                     std::string_view filename) {
  for (const auto& e : entries) {
    const auto* hf = std::get_if<HuggingFaceSource>(&e.source);
    if (!hf || hf->repo_id != repo_id) continue;
    for (const auto& f : e.files) {
      if (f.filename == filename) return CatalogMatch{&e, &f};
    }
  }
  return std::nullopt;
}

// False has two meanings here: the file is the default one, or the catalogue doesn't know it.
bool is_non_default_catalog_quant(const std::vector<CatalogEntry>& entries,
                                  std::string_view repo_id, std::string_view filename) {
  auto match = find_catalog_file_by_hub(entries, repo_id, filename);
  if (!match) return false;
  const QuantFile* d = match->entry->default_file();
  return d == nullptr || match->file->filename != d->filename;
}

std::optional<CatalogMatch> find_catalog_file_by_name(std::string_view filename) {
  return find_catalog_file_by_name(CATALOG_ENTRIES(), filename);
}

std::optional<CatalogMatch> find_catalog_file_by_hub(std::string_view repo_id,
                                                     std::string_view filename) {
  return find_catalog_file_by_hub(CATALOG_ENTRIES(), repo_id, filename);
}

bool is_non_default_catalog_quant(std::string_view repo_id, std::string_view filename) {
  return is_non_default_catalog_quant(CATALOG_ENTRIES(), repo_id, filename);
}

std::uint32_t catalog_recommended_rank(std::string_view model_id) {
  const auto& index = RECOMMENDED_RANKS();
  auto it = index.find(std::string(model_id));
  // Unranked models get the largest value, which puts them after those with a smaller rank in
  // listing_before.
  return it == index.end() ? std::numeric_limits<std::uint32_t>::max() : it->second;
}

std::optional<CatalogFileRef> find_catalog_file_for_model_id(std::string_view model_id) {
  for (const auto& m : CATALOG().models) {
    // The character after the prefix must be a slash, or "org/m" would also claim
    // "org/m-large/x.gguf". The length test comes first so that this index stays inside the
    // string.
    if (model_id.size() <= m.id.size() || !model_id.starts_with(m.id) ||
        model_id[m.id.size()] != '/') {
      continue;
    }
    const std::string_view rest = model_id.substr(m.id.size() + 1);
    for (const auto& f : m.files) {
      if (f.filename == rest) return CatalogFileRef{&m, &f};
    }
  }
  return std::nullopt;
}

namespace {

// IEEE 754 total order key: flips negatives so the integer order matches.
std::int32_t total_order_key(float v) {
  auto bits = std::bit_cast<std::int32_t>(v);
  // Flipping all bits but the sign reverses the order of negatives, whose raw bits grow with
  // magnitude: -2.0 then sorts below -1.0. Negative zero lands just below zero.
  return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

}  // namespace

// Each criterion decides only when those before it tie: lower rank, recommended, higher accuracy,
// higher speed, then name.
bool listing_before(const ModelInfo& a, const ModelInfo& b) {
  const std::uint32_t ra = catalog_recommended_rank(a.id);
  const std::uint32_t rb = catalog_recommended_rank(b.id);
  if (ra != rb) return ra < rb;
  if (a.is_recommended != b.is_recommended) return a.is_recommended;
  // Integer keys give even a NaN score a fixed place. Comparing the floats directly could break
  // the consistent ordering that std::stable_sort requires.
  const auto aa = total_order_key(a.accuracy_score), ab = total_order_key(b.accuracy_score);
  if (aa != ab) return aa > ab;
  const auto sa = total_order_key(a.speed_score), sb = total_order_key(b.speed_score);
  if (sa != sb) return sa > sb;
  // std::string compares char_traits<char>, which is unsigned-byte order.
  return a.name < b.name;
}

void sort_for_listing(std::vector<ModelInfo>& models) {
  if (models.size() < 2) return;
  // Models that tie on everything, name included, keep the order they came in.
  std::stable_sort(models.begin(), models.end(), listing_before);
}

}  // namespace murvelle::catalog
