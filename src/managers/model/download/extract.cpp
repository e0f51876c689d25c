/*
 * Unpacks a downloaded .tar.gz model and puts it in place as a folder of the models directory.
 * extract_model_archive marks the model as extracting, has unpack_tar_gz fill a scratch folder,
 * then swaps the result in by renaming, so the target never shows a half-unpacked model. Unpacking
 * works relative to open folder descriptors and admits only plain files and folders, within limits
 * on entry count and total size. The archive is deleted after a failed unpack or at the very end;
 * when the swap fails it stays.
 */
#include "managers/model/download/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "lib/logging.hpp"
#include "managers/model/download/events.hpp"
#include "managers/model/download/verify.hpp"
#include "managers/model/model_manager.hpp"
#include "utils/unique_fd.hpp"

namespace murvelle::managers::model::download {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModelTarget = "murvelle_lib::managers::model";

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Must be called before anything else can change errno.
std::string errno_text() { return os_error_text(errno); }

// The entry's name split into components; fails for absolute and climbing names.
Result<std::vector<std::string>> entry_components(const std::string& name) {
  // "./a//b/" gives a and b, and "./" gives an empty list, which the caller handles. ".." is
  // refused even where it would stay inside, as in "a/../b".
  if (name.empty()) return fail("an entry has an empty name");
  if (name.front() == '/') return fail(fmt::format("entry {} has an absolute path", name));
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return fail(fmt::format("entry {} leaves the destination", name));
    if (part.find('\0') != std::string::npos) return fail(fmt::format("entry {} has a NUL in its name", name));
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// Opens (creating when missing) the folders of `parts` below `root`, never following a link.
Result<utils::UniqueFd> open_folders(int root, const std::vector<std::string>& parts, size_t count,
                                     const std::string& entry) {
  utils::UniqueFd current(::dup(root));
  for (size_t i = 0; i < count; ++i) {
    // EEXIST is accepted here whatever the existing entry is; the open below then fails unless it
    // is a real folder, since O_NOFOLLOW refuses a link and O_DIRECTORY a file.
    if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      return fail(fmt::format("cannot create folder for entry {}: {}", entry, errno_text()));
    utils::UniqueFd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(fmt::format("cannot open folder for entry {}: {}", entry, errno_text()));
    current = std::move(next);
  }
  return current;
}

Result<void> write_file(archive* a, int folder, const std::string& name, const std::string& entry,
                        archive_entry* e, std::uint64_t& written, std::uint64_t budget) {
  // O_EXCL makes the open create a new file or fail, so an existing file or a link's target is
  // never written to.
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  utils::UniqueFd fd(::openat(folder, name.c_str(), flags, 0644));
  if (!fd && errno == EEXIST) {
    // A later entry of the same name replaces the earlier file, never what a link names.
    if (::unlinkat(folder, name.c_str(), 0) != 0)
      return fail(fmt::format("cannot replace entry {}: {}", entry, errno_text()));
    fd.reset(::openat(folder, name.c_str(), flags, 0644));
  }
  if (!fd) return fail(fmt::format("cannot create entry {}: {}", entry, errno_text()));
  // The file's length counts against the budget, not the bytes stored for it: a sparse entry
  // unpacks to its whole length, holes included.
  const auto beyond = [&] { return fail(fmt::format("entry {} unpacks beyond the size limit", entry)); };
  std::uint64_t length = 0;
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0)
    length = static_cast<std::uint64_t>(archive_entry_size(e));
  // `written` never exceeds `budget`, so the subtraction cannot wrap. With a budget of 1000 and
  // 700 written, an entry declared as 400 is over the 300 left and fails before its data is read.
  if (length > budget - written) return beyond();
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_error_string(a) ? archive_error_string(a) : "archive read error");
    if (offset < 0) return fail(fmt::format("entry {} has data at a negative offset", entry));
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
    // Covers data beyond the declared length, or an entry that declares none: the length grows to
    // the furthest end seen and is tested against the budget again.
    if (end > length) {
      if (end > budget - written) return beyond();
      length = end;
    }
    const char* p = static_cast<const char*>(block);
    while (size > 0) {
      // Writing at the block's offset leaves holes unwritten. A write may take fewer bytes than
      // asked, so the loop goes on with the rest; an interrupted call is repeated.
      ssize_t n = ::pwrite(fd.get(), p, size, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(fmt::format("cannot write entry {}: {}", entry, n == 0 ? "no progress" : errno_text()));
      p += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
  }
  written += length;
  // Sparse entries end in a hole: give the file its full length.
  if (archive_entry_size_is_set(e) && ::ftruncate(fd.get(), archive_entry_size(e)) != 0)
    return fail(fmt::format("cannot write entry {}: {}", entry, errno_text()));
  // Set after the last write, which would change the time again. UTIME_OMIT leaves the access time
  // alone, and a failure here is ignored.
  if (archive_entry_mtime_is_set(e)) {
    timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
    ::futimens(fd.get(), times);
  }
  return {};
}

std::error_code default_remove_all(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return ec;
}

}  // namespace

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The destination must already exist as a real folder. On failure the entries written so far
// remain, and extract_model_archive clears them away with the scratch folder.
Result<void> unpack_tar_gz(const fs::path& archive_path, const fs::path& destination, const UnpackLimits& limits) {
  utils::UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail(errno_text());
  utils::UniqueFd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(errno_text());
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return fail(errno_text());
  // The size limit grows with the compressed file: 1000 bytes and a ratio of 50 allow 50,000 bytes
  // in total. An empty file counts as one byte.
  const std::uint64_t budget = std::max<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), 1) * limits.max_ratio;

  // Declared after `in`, so the reader is freed before the descriptor it reads from closes.
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_fd(a.get(), in.get(), 32768) != ARCHIVE_OK)
    return fail(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot read the archive");

  std::uint64_t entries = 0, written = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN)
      return fail(archive_error_string(a.get()) ? archive_error_string(a.get()) : "archive read error");
    if (++entries > limits.max_entries)
      return fail(fmt::format("the archive holds more than {} entries", limits.max_entries));
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    auto parts = entry_components(name);
    if (!parts) return fail(parts.error());
    if (archive_entry_hardlink(e) != nullptr) return fail(fmt::format("entry {} is a hard link", name));
    const auto type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFDIR)
      return fail(fmt::format("entry {} is not a plain file or folder", name));
    if (parts->empty()) {
      if (type == AE_IFDIR) continue;  // "./" itself
      return fail(fmt::format("entry {} has no file name", name));
    }
    if (type == AE_IFDIR) {
      auto folder = open_folders(root.get(), *parts, parts->size(), name);
      if (!folder) return fail(folder.error());
      continue;
    }
    // The last part is the file name, so only the parts before it are opened as folders; they are
    // created when needed, even if the archive has no entry for them.
    auto folder = open_folders(root.get(), *parts, parts->size() - 1, name);
    if (!folder) return fail(folder.error());
    if (auto w = write_file(a.get(), folder->get(), parts->back(), name, e, written, budget); !w) return w;
  }
  return {};
}

Result<void> extract_model_archive(std::weak_ptr<platform::Shell> app, ModelManager& manager, const std::string& model_id,
                                   const std::string& filename, const ExtractOptions& options) {
  // An empty or climbing name would make the models folder itself the target of step 9.
  if (!is_plain_name(filename)) return fail(fmt::format("Invalid model folder name: \"{}\"", filename));
  const auto remove_all = options.remove_all ? options.remove_all : default_remove_all;
  const fs::path models = manager.models_dir();
  // The partial, scratch and replaced names are siblings of the target, so the renames stay within
  // the models folder: for "m" they are m.partial, m.extracting and m.replaced.
  const fs::path archive = models / (filename + ".partial");
  const fs::path scratch = models / (filename + ".extracting");
  const fs::path target = models / filename;
  auto extracting = manager.extracting_models();
  {
    std::lock_guard lock(extracting->mutex);
    extracting->ids.insert(model_id);
  }
  // Takes the mark off on every way out. now() may be called early, and `done` then makes the
  // destructor's call do nothing. The shared pointer keeps the set alive until then.
  struct Unmark {
    std::shared_ptr<ExtractingModels> set;
    std::string id;
    bool done = false;
    void now() {
      if (done) return;
      done = true;
      std::lock_guard lock(set->mutex);
      set->ids.erase(id);
    }
    ~Unmark() { now(); }
  } unmark{extracting, model_id};

  if (auto shell = app.lock()) emit_model_event(*shell, kExtractionStarted, model_id);
  logging::info(kModelTarget, "Extracting archive for directory-based model: {}", model_id);

  std::error_code ec;
  if (fs::exists(fs::symlink_status(scratch, ec))) (void)remove_all(scratch);
  fs::create_directories(scratch, ec);
  if (ec) return fail(ec.message());
  {
    // An archive that cannot be opened returns here, without the failure event and the clean-up
    // that follow a failed unpack.
    utils::UniqueFd probe(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!probe) return fail(errno_text());
  }
  if (auto r = unpack_tar_gz(archive, scratch, options.limits); !r) {
    const std::string message = fmt::format("Failed to extract archive: {}", r.error());
    logging::error(kModelTarget, "{} (model: {})", message, model_id);
    (void)remove_all(scratch);
    fs::remove(archive, ec);
    // The mark goes before the status change and the event, so a listener reacting to the event no
    // longer finds the model marked as extracting.
    unmark.now();
    manager.update_model(model_id, [](catalog::ModelInfo& m) { m.is_downloading = false; });
    if (auto shell = app.lock()) emit_failure_event(*shell, kExtractionFailed, model_id, message);
    return fail(message);
  }

  std::vector<fs::path> folders;
  {
    fs::directory_iterator it(scratch, ec), end;
    if (ec) return fail(ec.message());
    for (; it != end; it.increment(ec)) {
      if (ec) return fail(ec.message());
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) folders.push_back(it->path());
    }
  }
  // When the archive wraps its content in one folder, that folder becomes the target; with none or
  // several, the scratch folder itself does. Loose files beside a single folder do not count and
  // go with the scratch folder.
  const bool single = folders.size() == 1;
  const fs::path source = single ? folders.front() : scratch;

  // The old folder is moved aside, not deleted first: a failed rename can then put it back.
  fs::path aside;
  if (fs::exists(fs::symlink_status(target, ec))) {
    aside = models / (filename + ".replaced");
    // A leftover from an earlier run must go first, as renaming a folder onto a non-empty one
    // fails. remove_all returns an error code, so true means failure.
    if (fs::exists(fs::symlink_status(aside, ec)) && remove_all(aside)) return fail("cannot clear " + aside.string());
    fs::rename(target, aside, ec);
    if (ec) return fail(ec.message());
  }
  fs::rename(source, target, ec);
  if (ec) {
    std::error_code back;
    if (!aside.empty()) fs::rename(aside, target, back);
    return fail(ec.message());
  }
  if (!aside.empty()) {
    if (auto gone = remove_all(aside)) {
      // The new folder is in place; the old one could not be deleted.
      logging::warn(kModelTarget, "Could not remove the replaced folder {}: {}", aside.string(), gone.message());
    }
  }
  // Without a single folder the scratch folder was itself renamed, and nothing remains to remove.
  if (single) (void)remove_all(scratch);
  logging::info(kModelTarget, "Successfully extracted archive for model: {}", model_id);
  unmark.now();
  if (auto shell = app.lock()) emit_model_event(*shell, kExtractionCompleted, model_id);
  // An error in this last deletion is ignored, as the model is already in place.
  fs::remove(archive, ec);
  return {};
}

}  // namespace murvelle::managers::model::download
