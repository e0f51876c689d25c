/*
 * Brings settings, history and models from the predecessor's data folder into the new one, and
 * separately registers the targets of linked folders with the shell. migrate_from_predecessor
 * picks the two folders, and migrate_between runs the copies in order and writes a marker that
 * stops later runs. Copies are built under a temporary name and then renamed; a name already taken
 * is left alone, except for a settings file holding just the defaults. Failures are logged rather
 * than returned to the application, and a failed settings copy withholds the marker so that the
 * next start tries again.
 */
#include "app/desktop/migration.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "lib/logging.hpp"
#include "lib/portable.hpp"
#include "platform/linked_scopes.hpp"
#include "settings/app_settings.hpp"
#include "settings/settings_store.hpp"
#include "utils/bounded_file.hpp"
#include "utils/strict_json.hpp"
#include "utils/unique_fd.hpp"

namespace murvelle::migration {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "murvelle_lib";
// Copies are made under this suffix and renamed when whole, so nothing half-copied ever
// carries a real name.
constexpr const char* kPartSuffix = ".migrating";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The temporary name is a sibling of the target, so the final rename stays within one directory:
// "history.db" is built as "history.db.migrating".
fs::path part_path(const fs::path& target) { return target.string() + kPartSuffix; }

// Gives the finished copy its name unless something already holds it.
Result<void> publish(const fs::path& part, const fs::path& target) {
  // RENAME_NOREPLACE makes the check and the rename one step, so a target that appeared after the
  // caller's own check is still not overwritten.
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Saved at once, because remove_all may change errno before the message is built.
  const int err = errno;
  std::error_code ec;
  fs::remove_all(part, ec);
  return fail(target.string() + ": " + errno_text(err));
}

// A file's bytes, following a link to a file; anything but a regular file (a FIFO, a
// device, a dangling link) is refused rather than read.
Result<void> copy_file_bytes(const fs::path& source, const fs::path& target) {
  // O_NONBLOCK keeps the open from waiting for a writer when the source is a FIFO; the type check
  // below then refuses it.
  utils::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return fail(source.string() + ": " + errno_text(errno));
  struct stat info{};
  if (::fstat(in.get(), &info) != 0) return fail(source.string() + ": " + errno_text(errno));
  if (!S_ISREG(info.st_mode)) return fail(source.string() + ": not a regular file");
  // O_EXCL fails on an existing name, so callers clear leftovers first. The source's permission
  // bits are requested with owner read and write added, so 0444 asks for 0644.
  utils::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (info.st_mode & 0777) | 0600));
  if (!out) return fail(target.string() + ": " + errno_text(errno));
  // The size is fixed here: bytes appended to the source later are not copied.
  off_t left = info.st_size;
  while (left > 0) {
    // Where this call is not supported for the pair of files, sendfile takes over for the same
    // stretch. Neither gets an explicit offset for the source, so both advance the descriptors'
    // own positions and the next round continues where the last one stopped.
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<size_t>(left), 0);
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
      n = ::sendfile(out.get(), in.get(), nullptr, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(target.string() + ": " + errno_text(errno));
    if (n == 0) break;  // the file shrank while copied
    left -= n;
  }
  // An incomplete target is left on disk here; the callers remove it, alone or with the folder
  // that holds it.
  if (left > 0) return fail(source.string() + ": changed while copied");
  return {};
}

// One file to a name that must stay untouched if it exists.
Result<void> copy_file_once(const fs::path& source, const fs::path& target) {
  const fs::path part = part_path(target);
  std::error_code ec;
  fs::remove_all(part, ec);  // left by an interrupted earlier start
  if (auto copied = copy_file_bytes(source, part); !copied) {
    fs::remove(part, ec);
    return copied;
  }
  return publish(part, target);
}

// sqlite3_open_v2 can hand back a connection even when it fails, and that one has to be closed as
// well; closing null does nothing.
struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteCloser>;

// Through SQLite's backup, so rows still in the write-ahead log come along; the old file is
// only read.
Result<void> backup_database(const fs::path& source, const fs::path& target);

// Even a read-only connection writes the old database's shared-memory index; the backup reads
// a private copy of the database and its log instead, so the old folder stays as it was.
Result<void> copy_database(const fs::path& source, const fs::path& target) {
  // For a target "history.db" this is the folder "history.db.source.migrating", cleared first in
  // case an earlier run was cut off.
  const fs::path staging = target.string() + ".source" + kPartSuffix;
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directory(staging, ec);
  if (ec) return fail(staging.string() + ": " + ec.message());
  const fs::path copy = staging / source.filename();
  auto staged = copy_file_bytes(source, copy);
  const fs::path wal = source.string() + "-wal";
  // SQLite finds the log by name, so the copy must be the copied database's name plus "-wal";
  // otherwise the rows still in the log would be missed. Having no log is normal and not an error.
  if (staged && fs::exists(wal, ec)) staged = copy_file_bytes(wal, copy.string() + "-wal");
  if (staged) staged = backup_database(copy, target);
  // Runs after success and failure alike; by now backup_database has closed its connection to the
  // staged copy.
  fs::remove_all(staging, ec);
  return staged;
}

Result<void> backup_database(const fs::path& source, const fs::path& target) {
  const fs::path part = part_path(target);
  std::error_code ec;
  fs::remove(part, ec);
  auto sql_error = [](sqlite3* db, const fs::path& path) {
    return path.string() + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  };
  sqlite3* raw = nullptr;
  // Opened for writing because SQLite may need to create files beside the database to read its
  // log; the source here is the staged copy. Without SQLITE_OPEN_CREATE a missing file is an
  // error, not a new empty database.
  int rc = sqlite3_open_v2(source.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Ownership is taken before the result is checked, so a failed open is closed too, after its
  // message has been read.
  SqlitePtr from(raw);
  if (rc != SQLITE_OK) return fail(sql_error(raw, source));
  raw = nullptr;
  rc = sqlite3_open_v2(part.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  SqlitePtr to(raw);
  if (rc != SQLITE_OK) {
    // The message belongs to the connection, so it is copied into a string before reset closes it.
    std::string why = sql_error(raw, part);
    to.reset();
    fs::remove(part, ec);
    return fail(why);
  }
  sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
  if (backup) {
    // -1 copies all remaining pages in one call. A finished backup reports SQLITE_DONE, so
    // SQLITE_OK here would not mean completion.
    rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
  }
  // SQLite records backup errors on the destination connection, so the text comes from `to` even
  // though the message names the source.
  std::string why = (!backup || rc != SQLITE_DONE) ? sql_error(to.get(), source) : std::string();
  if (why.empty() && sqlite3_errcode(to.get()) != SQLITE_OK) why = sql_error(to.get(), part);
  // Both connections are closed before the file is renamed or removed, so SQLite no longer has it
  // open under its temporary name.
  to.reset();
  from.reset();
  if (!why.empty()) {
    fs::remove(part, ec);
    fs::remove(part.string() + "-journal", ec);
    return fail(why);
  }
  return publish(part, target);
}

// Copies a folder level by level and stops at the first error, leaving what was written for
// copy_dir_recursive to remove.
Result<void> copy_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(target.string() + ": " + ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return fail(source.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(source.string() + ": " + ec.message());
    const fs::path to = target / it->path().filename();
    // A link to a directory is not descended into, which also rules out endless loops. It goes to
    // copy_file_bytes instead, which refuses it as not a regular file, so the whole tree copy
    // fails; a link to a file is copied as that file's content.
    const bool directory = it->is_directory(ec) && !it->is_symlink(ec);
    if (directory) {
      if (auto r = copy_tree(it->path(), to); !r) return r;
    } else if (auto r = copy_file_bytes(it->path(), to); !r) {
      return r;
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check and the error is seen here.
  if (ec) return fail(source.string() + ": " + ec.message());
  return {};
}

// True for a settings file that holds nothing but the defaults a first start writes: after
// a failed copy that start wrote them, and the retry may put the old settings in their place.
bool holds_untouched_defaults(const fs::path& file) {
  std::error_code ec;
  // symlink_status does not follow links, so a linked settings file is never taken for defaults
  // and replaced.
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
  // A file that cannot be read within 1 MiB (1 << 20 bytes) or parsed counts as not being
  // defaults, so it is kept.
  auto text = utils::read_file_bounded(file, 1u << 20);
  if (!text) return false;
  const auto stored = utils::read_json_bounded(*text);
  // Parsed values are compared, so spacing and key order do not matter, but one changed setting or
  // one extra top-level key makes the file count as in use.
  return stored && *stored == nlohmann::json{{settings::kSettingsKey, settings::get_default_settings().serialize()}};
}

// The copy replaces `target` (see holds_untouched_defaults); made whole first, then renamed.
Result<void> copy_file_over(const fs::path& source, const fs::path& target) {
  const fs::path part = part_path(target);
  std::error_code ec;
  fs::remove_all(part, ec);
  if (auto copied = copy_file_bytes(source, part); !copied) {
    fs::remove(part, ec);
    return copied;
  }
  // A plain rename replaces the target in one step: a reader sees either the old file or the
  // complete new one, and a failure leaves the old one in place.
  if (::rename(part.c_str(), target.c_str()) != 0) {
    const int err = errno;
    fs::remove(part, ec);
    return fail(target.string() + ": " + errno_text(err));
  }
  return {};
}

}  // namespace

// An unset, empty or relative XDG_DATA_HOME falls through to HOME, which must be absolute too;
// with neither usable there is no folder to migrate from.
std::optional<fs::path> predecessor_folder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && fs::path(data).is_absolute())
    return fs::path(data) / kPredecessorIdentifier;
  if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute())
    return fs::path(home) / ".local" / "share" / kPredecessorIdentifier;
  return std::nullopt;
}

// The whole tree is built under one temporary name, so the files inside need none of their own:
// the single rename at the end makes the folder appear complete or not at all.
Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  const fs::path part = part_path(target);
  std::error_code ec;
  fs::remove_all(part, ec);
  if (auto copied = copy_tree(source, part); !copied) {
    fs::remove_all(part, ec);
    return copied;
  }
  return publish(part, target);
}

void migrate_history_from_old_app(const fs::path& old_db, const fs::path& new_db) {
  std::error_code ec;
  if (!fs::exists(old_db, ec)) {
    logging::debug(kTarget, "Migration: old {} not found at {}", "history", old_db.string());
    return;
  }
  // Checked without following links, so even a dangling link at the new path counts as taken.
  if (fs::exists(fs::symlink_status(new_db, ec))) {
    logging::debug(kTarget, "Migration: {} already in new dir, skipping", "history");
    return;
  }
  if (auto copied = copy_database(old_db, new_db); !copied)
    logging::warn(kTarget, "Migration: failed to copy {}: {}", "history", copied.error());
  else
    logging::info(kTarget, "Migration: copied {} from {}", "history", old_db.string());
}

// Handles each entry of the old folder on its own: a failed copy is logged and the loop goes on.
// Entries whose name exists in the new folder are skipped, so a repeated run copies just what is
// still absent.
void migrate_models_from_old_app(const fs::path& old_dir, const fs::path& new_dir) {
  std::error_code ec;
  if (!fs::is_directory(old_dir, ec)) {
    logging::debug(kTarget, "Migration: no old models dir at {}", old_dir.string());
    return;
  }
  fs::create_directories(new_dir, ec);
  if (ec) {
    logging::warn(kTarget, "Migration: could not create models dir: {}", ec.message());
    return;
  }
  fs::directory_iterator it(old_dir, ec);
  if (ec) {
    logging::warn(kTarget, "Migration: could not read old models dir: {}", ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const fs::path target = new_dir / name;
    std::error_code e;
    if (fs::exists(fs::symlink_status(target, e))) {
      logging::debug(kTarget, "Migration: model {} already in new dir, skipping", name);
      continue;
    }
    // This check follows links, so a top-level link to a directory is copied as a real directory,
    // unlike a link deeper in the tree.
    if (fs::is_directory(it->path(), e)) {
      if (auto copied = copy_dir_recursive(it->path(), target); !copied)
        logging::warn(kTarget, "Migration: failed to copy model {}: {}", name, copied.error());
      else
        logging::info(kTarget, "Migration: copied model dir {}", name);
    } else if (auto copied = copy_file_once(it->path(), target); !copied) {
      logging::warn(kTarget, "Migration: failed to copy model {}: {}", name, copied.error());
    } else {
      logging::info(kTarget, "Migration: copied model {}", name);
    }
  }
}

void migrate_between(const std::optional<fs::path>& old_folder, const fs::path& new_folder) {
  std::error_code ec;
  // The marker's existence decides; its content is not read.
  if (fs::exists(new_folder / kMarkerName, ec)) {
    logging::debug(kTarget, "Migration: already completed, skipping");
    return;
  }
  // No marker is written on this path, so a later start looks for the old folder again.
  if (!old_folder || !fs::is_directory(*old_folder, ec)) {
    logging::debug(kTarget, "Migration: no old Tovik data directory found");
    return;
  }
  logging::info(kTarget, "Migration: found old Tovik data at {}", old_folder->string());
  fs::create_directories(new_folder, ec);
  if (ec) {
    logging::warn(kTarget, "Migration: could not create new data dir: {}", ec.message());
    return;
  }
  // Of the three copies, the settings copy alone decides whether the run is repeated; the history
  // and models functions log their failures and return nothing.
  bool settings_failed = false;
  const fs::path old_settings = *old_folder / "settings_store.json";
  const fs::path new_settings = new_folder / "settings_store.json";
  // The order of the cases matters: the second takes existing files that are not plain defaults,
  // which leaves existing defaults for the third and a free name for the last.
  if (!fs::exists(old_settings, ec)) {
    logging::debug(kTarget, "Migration: no old settings_store.json found");
  } else if (fs::exists(fs::symlink_status(new_settings, ec)) && !holds_untouched_defaults(new_settings)) {
    // Settings this program wrote since are newer than Tovik's.
    logging::debug(kTarget, "Migration: {} already in new dir, skipping", "settings");
  } else if (fs::exists(fs::symlink_status(new_settings, ec))) {
    // Only the defaults of a start whose copy failed: the retry replaces them.
    if (auto copied = copy_file_over(old_settings, new_settings); !copied) {
      logging::warn(kTarget, "Migration: failed to copy settings: {}", copied.error());
      settings_failed = true;
    } else {
      logging::info(kTarget, "Migration: copied settings from {} over the defaults", old_settings.string());
    }
  } else if (auto copied = copy_file_once(old_settings, new_settings); !copied) {
    logging::warn(kTarget, "Migration: failed to copy settings: {}", copied.error());
    settings_failed = true;
  } else {
    logging::info(kTarget, "Migration: copied settings from {}", old_settings.string());
  }
  // These run even when the settings copy failed. On the retry, what was copied now is found under
  // its final name and skipped.
  migrate_history_from_old_app(*old_folder / "history.db", new_folder / "history.db");
  migrate_models_from_old_app(*old_folder / "models", new_folder / "models");
  if (settings_failed) {
    logging::warn(kTarget, "Migration: settings copy failed, will retry on next launch");
    return;
  }
  // Written last, so a start cut off during the copies finds no marker and goes through the steps
  // again.
  const fs::path marker = new_folder / kMarkerName;
  utils::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || ::write(fd.get(), "migrated", 8) != 8)
    logging::warn(kTarget, "Migration: could not write marker: {}", errno_text(errno));
  logging::info(kTarget, "Migration: complete");
}

// Registers where links in the data folder lead: the recordings folder if it is itself a link, and
// linked entries directly inside the models folder. The resolved path is registered, not the
// link's own.
void allow_linked_folders(platform::Shell& app) {
  auto data = app.app_data_dir();
  if (!data) return;
  // A LinkedScopes already held by the shell is extended rather than replaced, so earlier
  // permissions stay in force.
  auto scopes = app.try_state<platform::LinkedScopes>();
  if (!scopes) {
    scopes = std::make_shared<platform::LinkedScopes>();
    app.manage(scopes);
  }
  std::error_code ec;
  const fs::path recordings = *data / "recordings";
  if (fs::is_symlink(fs::symlink_status(recordings, ec))) {
    auto canonical = fs::canonical(recordings, ec);
    if (!ec) {
      scopes->allow_directory(canonical);
      logging::info(kTarget, "Scope: allowed symlinked recordings dir {}", canonical.string());
    }
  }
  const fs::path models = *data / "models";
  if (!fs::is_directory(models, ec)) return;
  fs::directory_iterator it(models, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e;
    if (!it->is_symlink(e)) continue;
    // A dangling link cannot be resolved and is skipped. The separate error code `e` keeps that
    // from ending the loop, whose condition tests `ec`.
    auto canonical = fs::canonical(it->path(), e);
    if (e) continue;
    if (fs::is_directory(canonical, e))
      scopes->allow_directory(canonical);
    else
      scopes->allow_file(canonical);
  }
}

void migrate_from_predecessor(platform::Shell& app) {
  // With a portable data folder in use nothing is brought over, and the check comes before the new
  // folder is even looked up.
  if (portable::portable_data_dir()) return;
  auto new_folder = app.app_data_dir();
  if (!new_folder) {
    logging::warn(kTarget, "Migration: could not resolve new app data dir: {}", new_folder.error());
    return;
  }
  migrate_between(predecessor_folder(), *new_folder);
}

}  // namespace murvelle::migration
