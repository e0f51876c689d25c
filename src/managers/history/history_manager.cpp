/*
 * Keeps the transcription history in an SQLite file and manages the recordings that its rows name.
 * Creation brings the schema up to date; after that, database work opens a connection per
 * operation. A dictation that cannot be inserted may be kept in memory under a temporary id, and
 * kept entries are written before the next new row, so that row ids follow the order of dictation.
 * Changes to single entries are announced as events after they are made, and a deletion removes
 * the entry before its file. The list of kept entries is shared state, used only under
 * unwritten_mutex_.
 */
#include "managers/history/history_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "ipc/events.hpp"
#include "lib/app_dirs.hpp"
#include "lib/logging.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::history {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMigrateTarget = "murvelle_lib::managers::history::migrate";

// The nine values are bound by position in insert_entry, so a change to this column list must be
// matched there. The id is left out because SQLite assigns it.
constexpr const char* kInsert =
    "INSERT INTO transcription_history (\n"
    "                file_name,\n"
    "                timestamp,\n"
    "                saved,\n"
    "                title,\n"
    "                transcription_text,\n"
    "                post_processed_text,\n"
    "                post_process_prompt,\n"
    "                post_process_requested,\n"
    "                source\n"
    "            ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Shared by the queries below, whose rows all go through map_history_row; that function needs all
// ten columns, so a column may not be dropped for a single query.
#define MURVELLE_HISTORY_COLUMNS \
  "SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, " \
  "post_process_prompt, post_process_requested, source"
// ?1 is the page size plus one; the extra row only tells read_rows that more follow.
constexpr const char* kPageFirst = MURVELLE_HISTORY_COLUMNS
    "\n                     FROM transcription_history"
    "\n                     WHERE source = 'microphone'"
    "\n                     ORDER BY id DESC"
    "\n                     LIMIT ?1";
// Pages by id rather than by offset: rows added or deleted between two loads neither repeat nor
// hide the entries that come after the cursor.
constexpr const char* kPageAfter = MURVELLE_HISTORY_COLUMNS
    "\n                     FROM transcription_history"
    "\n                     WHERE id < ?1 AND source = 'microphone'"
    "\n                     ORDER BY id DESC"
    "\n                     LIMIT ?2";
constexpr const char* kPageAll = MURVELLE_HISTORY_COLUMNS
    "\n                     FROM transcription_history"
    "\n                     WHERE source = 'microphone'"
    "\n                     ORDER BY id DESC";
constexpr const char* kReread = MURVELLE_HISTORY_COLUMNS
    "\n                 FROM transcription_history WHERE id = ?1";
// The id breaks ties between transcriptions saved in the same second.
constexpr const char* kFileRows = MURVELLE_HISTORY_COLUMNS
    "\n             FROM transcription_history"
    "\n             WHERE source = 'file'"
    "\n             ORDER BY timestamp DESC, id DESC";
#undef MURVELLE_HISTORY_COLUMNS

constexpr const char* kById =
    "SELECT\n"
    "                id,\n"
    "                file_name,\n"
    "                timestamp,\n"
    "                saved,\n"
    "                title,\n"
    "                transcription_text,\n"
    "                post_processed_text,\n"
    "                post_process_prompt,\n"
    "                post_process_requested,\n"
    "                source\n"
    "             FROM transcription_history\n"
    "             WHERE id = ?1";

// Leaves the title, timestamp, saved flag and post_process_requested as they are. The count of
// changed rows tells update_transcription whether the id exists.
constexpr const char* kUpdateTexts =
    "UPDATE transcription_history\n"
    "             SET transcription_text = ?1,\n"
    "                 post_processed_text = ?2,\n"
    "                 post_process_prompt = ?3\n"
    "             WHERE id = ?4";

// Unsaved rows newest first by id, which a clock set back cannot reorder; the limit counts
// the rows of every source together. One scan; a name is read only for a row past the limit.
constexpr const char* kUnsaved =
    "SELECT id, file_name FROM transcription_history WHERE saved = 0 ORDER BY id DESC";
// The comparison is strict, so a row exactly as old as the retention period stays.
constexpr const char* kOlderThan =
    "SELECT id, file_name FROM transcription_history WHERE saved = 0 AND timestamp < ?1";

// The debug rendering of a path: quoted, backslashes and quotes escaped.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string quoted_text(std::string_view text) { return quoted(fs::path(std::string(text))); }

// SQLite stores user_version as a signed 32-bit number, so the narrowing loses nothing. A new
// database reads as 0.
Result<int32_t> user_version(sqlite::Connection& db) {
  auto v = db.query_row("PRAGMA user_version", {}, [](const sqlite::Row& r) { return r.integer("user_version"); });
  if (!v) return fail(v.error());
  return static_cast<int32_t>(*v);
}

Result<void> set_user_version(sqlite::Connection& db, int32_t version) {
  auto r = db.execute_batch(fmt::format("PRAGMA user_version = {}", version));
  if (!r) return fail(r.error());
  return {};
}

// What the old tracker says was applied; absent table or failed query: nothing to convert.
Result<void> convert_old_tracker(sqlite::Connection& db) {
  auto exists = db.query_row("SELECT COUNT(*) > 0 AS present FROM sqlite_master WHERE type = 'table' AND name = ?1",
                             {std::string(kOldTrackerTable)},
                             [](const sqlite::Row& r) { return r.integer("present"); });
  if (!exists || *exists == 0) return {};
  auto current = user_version(db);
  if (!current) return fail(current.error());
  // Above zero, user_version is already the one in charge; converting again would set it back to
  // whatever the old table last recorded.
  if (*current > 0) return {};
  auto applied = db.query_row(
      fmt::format("SELECT COALESCE(MAX(version), 0) AS applied FROM {} WHERE success = 1", kOldTrackerTable), {},
      [](const sqlite::Row& r) { return r.integer("applied"); });
  // A failed query counts as 0, as does a table without a successful step; user_version then stays
  // at 0 and migrate begins with the first step.
  const int32_t version = applied ? static_cast<int32_t>(*applied) : 0;
  if (version <= 0) return {};
  logging::info(kLogTarget, "Converting schema tracking at version {} from the old migration table to user_version",
                version);
  if (auto set = set_user_version(db, version); !set) return set;
  logging::info(kLogTarget, "Migration tracking converted: user_version set to {}", version);
  return {};
}

// Runs the outstanding steps and the version update in one transaction, so that schema and version
// number change together or not at all. From version 3 to a latest version of 5 it runs steps 4
// and 5, which are steps[3] and steps[4].
Result<void> migrate(sqlite::Connection& db) {
  auto current = user_version(db);
  if (!current) return fail(current.error());
  const int32_t from = *current;
  if (from < 0) return fail(fmt::format("Database version {} is invalid", from));
  // A newer schema is refused before anything is touched, since its columns need not match the
  // statements used here.
  if (from > kLatestVersion)
    return fail(fmt::format("Database version {} is newer than the latest version {} this program knows", from,
                            kLatestVersion));
  if (from == kLatestVersion) return {};
  const auto& steps = history_migrations();
  if (auto begun = db.execute_batch("BEGIN DEFERRED"); !begun) return begun;
  logging::trace(kMigrateTarget, "Migration transaction begun at version {}", from);
  for (int32_t step = from + 1; step <= kLatestVersion; ++step) {
    const std::string& sql = steps[static_cast<size_t>(step - 1)];
    logging::debug(kMigrateTarget, "Running migration {}: {}", step, sql);
    if (auto ran = db.execute_batch(sql); !ran) {
      // Some errors make SQLite roll back on its own. Autocommit is then on again and a further
      // ROLLBACK would itself be an error, so it is sent only while the transaction is still open.
      if (!sqlite3_get_autocommit(db.handle())) (void)db.execute_batch("ROLLBACK");
      return fail(fmt::format("Migration {} failed: {} (statement: {})", step, ran.error(), sql));
    }
  }
  if (auto set = set_user_version(db, kLatestVersion); !set) {
    (void)db.execute_batch("ROLLBACK");
    return set;
  }
  if (auto committed = db.execute_batch("COMMIT"); !committed) {
    // A COMMIT refused because the database is busy leaves the transaction open, while other
    // failures may have ended it; hence the same test as above.
    if (!sqlite3_get_autocommit(db.handle())) (void)db.execute_batch("ROLLBACK");
    return committed;
  }
  logging::trace(kMigrateTarget, "Migration transaction committed");
  logging::info(kMigrateTarget, "Database schema at version {}", kLatestVersion);
  return {};
}

// Fills an unsaved entry whose id stays 0 until insert_entry or save_or_keep_transcription sets
// it. The title is derived here and stored as text, so it does not follow a later change of time
// zone.
HistoryEntry dictation_entry(int64_t timestamp, const std::string& file_name, const std::string& text,
                             bool post_process_requested, const std::optional<std::string>& post_processed_text,
                             const std::optional<std::string>& post_process_prompt) {
  HistoryEntry entry;
  entry.file_name = file_name;
  entry.timestamp = timestamp;
  entry.title = format_recording_title(timestamp);
  entry.transcription_text = text;
  entry.post_processed_text = post_processed_text;
  entry.post_process_prompt = post_process_prompt;
  entry.post_process_requested = post_process_requested;
  entry.source = kSourceMicrophone;
  return entry;
}

// The second a dictation's recording was named in: "murvelle-{seconds}.wav", or with "-{n}"
// after the seconds when that name was taken. Other names are not recordings of ours.
std::optional<int64_t> recording_name_timestamp(std::string_view name) {
  constexpr std::string_view kPrefix = "murvelle-", kSuffix = ".wav";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  // The prefix holds no '.', with which the suffix begins, so the two cannot overlap: a name that
  // matches both has at least 13 characters and the subtraction cannot wrap.
  // "murvelle-1700000000-2.wav" leaves "1700000000-2".
  std::string_view rest = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const auto digits = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto dash = rest.find('-');
  // Without a dash, find gives npos and substr takes the whole text. A second dash falls into the
  // part after the first and fails the digit test, so "1700000000-2-3" is refused.
  const std::string_view seconds = rest.substr(0, dash);
  if (!digits(seconds) || (dash != std::string_view::npos && !digits(rest.substr(dash + 1)))) return std::nullopt;
  int64_t value = 0;
  const auto parsed = std::from_chars(seconds.data(), seconds.data() + seconds.size(), value);
  // Text made of digits alone can still be too large for int64_t; from_chars then reports an error
  // and the name is treated as not a recording.
  if (parsed.ec != std::errc() || parsed.ptr != seconds.data() + seconds.size()) return std::nullopt;
  return value;
}

// Missing covers an empty name as well as a file that is already gone. Only Removed raises the
// file count in delete_rows_then_files.
enum class Removal { Removed, Missing, Failed };

// Only a plain name inside the folder, and only a regular file: never a folder, never a
// path the database made up.
Removal remove_recording(const fs::path& dir, const std::string& name, const char* failure_line) {
  if (name.empty()) return Removal::Missing;  // file transcriptions keep no recording
  if (!is_plain_file_name(name)) {
    logging::error(kLogTarget, "Refusing to delete recording with an unsafe file name {}", quoted_text(name));
    return Removal::Failed;
  }
  const fs::path path = dir / name;
  struct stat st {};
  // lstat does not follow symbolic links, so a link is judged as a link and refused below,
  // whatever it points to. Any failure of the call counts as Missing.
  if (::lstat(path.c_str(), &st) != 0) return Removal::Missing;
  if (!S_ISREG(st.st_mode)) {
    // The format is chosen by the caller, so fmt cannot check it at compile time and needs
    // fmt::runtime. It must have two placeholders, for the name and the reason.
    logging::error(kLogTarget, fmt::runtime(failure_line), name, "not a regular file");
    return Removal::Failed;
  }
  if (::unlink(path.c_str()) != 0) {
    // The file can vanish between lstat and unlink. What was wanted has then happened, so nothing
    // is logged.
    if (errno == ENOENT) return Removal::Missing;
    logging::error(kLogTarget, fmt::runtime(failure_line), name, std::strerror(errno));
    return Removal::Failed;
  }
  return Removal::Removed;
}

// Reads the id and name of every matching row into memory, so that the statement is done with
// before the caller deletes anything. An unreadable id fails the whole call, because without it
// the row cannot be addressed.
Result<std::vector<std::pair<int64_t, std::string>>> collect(sqlite::Connection& db, const char* sql,
                                                             const std::vector<sqlite::Value>& values) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(values); !b) return fail(b.error());
  std::vector<std::pair<int64_t, std::string>> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto id = stmt->row().integer("id");
    if (!id) return fail(id.error());
    // A name that cannot be read still lets the row go; its file is left alone.
    auto name = stmt->row().text("file_name");
    rows.emplace_back(*id, name ? std::move(*name) : std::string());
  }
  return rows;
}

}  // namespace

// Step n stands at index n - 1, and user_version counts the steps applied. Existing databases have
// already run the beginning of this list, so a new step goes at the end and the earlier ones keep
// their place and meaning. migrate indexes the list up to kLatestVersion, so the two must be
// changed together.
const std::vector<std::string>& history_migrations() {
  static const std::vector<std::string> steps{
      "CREATE TABLE IF NOT EXISTS transcription_history (\n"
      "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "            file_name TEXT NOT NULL,\n"
      "            timestamp INTEGER NOT NULL,\n"
      "            saved BOOLEAN NOT NULL DEFAULT 0,\n"
      "            title TEXT NOT NULL,\n"
      "            transcription_text TEXT NOT NULL\n"
      "        );",
      "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;",
      "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;",
      "ALTER TABLE transcription_history ADD COLUMN source TEXT NOT NULL DEFAULT 'microphone';",
      "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;",
  };
  return steps;
}

// Renders UTC seconds in the local time zone of the machine. A timestamp that cannot be converted
// gives "Recording " and the number, so there is a title in every case, as the NOT NULL column
// needs.
std::string format_recording_title(int64_t timestamp) {
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  const auto fallback = [&] { return fmt::format("Recording {}", timestamp); };
  const auto t = static_cast<std::time_t>(timestamp);
  // The cast back reveals a time_t too narrow for the value, which would otherwise yield the title
  // of some other moment.
  if (static_cast<int64_t>(t) != timestamp) return fallback();
  ::tzset();  // localtime_r need not notice a changed TZ by itself
  std::tm local{};
  if (!::localtime_r(&t, &local)) return fallback();
  // Widened before the addition, because tm_year is an int and a far-off timestamp can bring it
  // close to the top of its range.
  const int64_t year = int64_t{local.tm_year} + 1900;
  // Hours 0 and 12 both show as 12: 0:05 becomes "12:05AM" and 12:05 becomes "12:05PM". 13:05
  // becomes " 1:05PM", padded with a space to two places.
  const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  return fmt::format("{} {:>2}, {:04} - {:>2}:{:02}{}", kMonths[local.tm_mon % 12], local.tm_mday, year, hour12,
                     local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
}

// Guards each place that joins a name to the recordings folder: without separators, and being
// neither "." nor "..", the name can only mean an entry directly in that folder.
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length of 4 makes the NUL character part of the set; read as a C string, the list
  // would end before it. A NUL inside a name would otherwise cut the path short at the system
  // call.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

nlohmann::ordered_json to_json(const HistoryUpdatePayload& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["action"] = p.action;
  if (p.entry)
    j["entry"] = to_json(*p.entry);
  else
    j["id"] = p.id;
  return j;
}

// Looks the event up before sending, so that a missing registration comes back as an error instead
// of going unnoticed.
Result<void> emit_history_update(platform::Shell& app, const HistoryUpdatePayload& payload) {
  auto registry = app.try_state<ipc::EventRegistry>();
  if (!registry || !registry->contains(kHistoryEvent))
    return fail(fmt::format("event `{}` is not registered", kHistoryEvent));
  app.emit(kHistoryEvent, to_json(payload));
  return {};
}

nlohmann::ordered_json to_json(const PaginatedHistory& page) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : page.entries) j["entries"].push_back(to_json(e));
  j["has_more"] = page.has_more;
  return j;
}

HistoryManager::HistoryManager(std::weak_ptr<platform::Shell> app, fs::path recordings, fs::path db,
                               ManagerOptions options)
    : app_(std::move(app)), recordings_dir_(std::move(recordings)), db_path_(std::move(db)),
      options_(std::move(options)) {}

// Prepares the folder, then the object, then the schema. A manager is handed out only once its
// database is at the latest version, so the other methods use all columns without checking for
// them.
Result<std::shared_ptr<HistoryManager>> HistoryManager::create(const platform::AppHandle& app,
                                                               ManagerOptions options) {
  if (!app) return fail("no application");
  auto data = app_dirs::resolve_app_data_dir(*app);
  if (!data) return fail(data.error());
  fs::path recordings = *data / "recordings";
  std::error_code ec;
  if (!fs::exists(recordings, ec)) {
    // exists also gives false when the check itself fails, so creation is tried then too, and its
    // error is the one reported.
    fs::create_directories(recordings, ec);
    if (ec) return fail(fmt::format("Failed to create recordings directory {}: {}", quoted(recordings), ec.message()));
    logging::debug(kLogTarget, "Created recordings directory: {}", quoted(recordings));
  }
  std::shared_ptr<HistoryManager> manager(
      new HistoryManager(app, std::move(recordings), *data / "history.db", std::move(options)));
  if (auto init = manager->init_database(); !init) return fail(init.error());
  return manager;
}

// The old tracker has to be converted first: migrate then starts from the version it recorded and
// does not repeat steps, such as adding a column that is already there.
Result<void> HistoryManager::init_database() {
  logging::info(kLogTarget, "Initializing database at {}", quoted(db_path_));
  auto db = open_connection();
  if (!db) return fail(db.error());
  if (auto converted = convert_old_tracker(*db); !converted) return converted;
  auto before = user_version(*db);
  if (!before) return fail(before.error());
  logging::debug(kLogTarget, "Database version before migration: {}", *before);
  if (auto migrated = migrate(*db); !migrated) return migrated;
  auto after = user_version(*db);
  if (!after) return fail(after.error());
  if (*before < *after)
    logging::info(kLogTarget, "Database migrated from version {} to {}", *before, *after);
  else
    logging::debug(kLogTarget, "Database already at latest version {}", *after);
  return {};
}

// A new connection per call, so that operations running on different threads do not share one.
Result<sqlite::Connection> HistoryManager::open_connection() const { return sqlite::Connection::open(db_path_); }

// A clock given in the options replaces the system clock for entry timestamps and retention ages
// alike. Both are whole seconds since the epoch.
int64_t HistoryManager::now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A failure to send is only logged. The change has been made by then, and an error returned to the
// caller would suggest that it had not.
void HistoryManager::announce(const HistoryUpdatePayload& payload) const {
  auto app = app_.lock();
  auto sent = app ? emit_history_update(*app, payload) : Result<void>(fail("the application has ended"));
  if (!sent) logging::error(kLogTarget, "Failed to emit history-updated event: {}", sent.error());
}

// A failed insert is returned as an error and the entry is not kept; save_or_keep_transcription is
// the variant that keeps it in memory.
Result<HistoryEntry> HistoryManager::save_transcription(const std::string& file_name, const std::string& text,
                                                        bool post_process_requested,
                                                        const std::optional<std::string>& post_processed_text,
                                                        const std::optional<std::string>& post_process_prompt) {
  HistoryEntry entry =
      dictation_entry(now(), file_name, text, post_process_requested, post_processed_text, post_process_prompt);
  if (auto saved = save_dictation(entry); !saved) return fail(saved.error());
  return entry;
}

// Fails only if the row could not be written, and entry.id is then unchanged; on success it holds
// the id of the row. save_or_keep_transcription relies on this to decide whether the entry must be
// kept.
Result<void> HistoryManager::save_dictation(HistoryEntry& entry) {
  if (auto inserted = insert_after_unwritten(entry); !inserted) return inserted;
  logging::debug(kLogTarget, "Saved history entry with id {}", entry.id);
  // The row is written: a failing clean-up must not hide it from the caller or the view.
  auto cleaned = cleanup(now());
  if (!cleaned) logging::error(kLogTarget, "Failed to clean up old history entries: {}", cleaned.error());
  // Rows the clean-up removed are not announced: the pages see them gone at their next load.
  announce(HistoryUpdatePayload::added(entry));
  return {};
}

// Gives back an entry in either case: the written row without an error, or the same content under
// a temporary id together with the error that prevented the write.
KeptTranscription HistoryManager::save_or_keep_transcription(const std::string& file_name, const std::string& text,
                                                             bool post_process_requested,
                                                             const std::optional<std::string>& post_processed_text,
                                                             const std::optional<std::string>& post_process_prompt) {
  HistoryEntry entry =
      dictation_entry(now(), file_name, text, post_process_requested, post_processed_text, post_process_prompt);
  auto saved = save_dictation(entry);
  if (saved) return {std::move(entry), std::nullopt};
  // Decided under the lock but acted on after it, so that the emit below does not run with the
  // mutex held.
  bool tell = false;
  {
    std::lock_guard lock(unwritten_mutex_);
    // Temporary ids count downwards, so of two kept entries the later one has the smaller id. The
    // paging in get_history_entries depends on this.
    entry.id = next_unwritten_id_--;
    unwritten_.push_back(entry);
    // exchange returns the former flag, so tell is true only for the first failure since the last
    // successful write. Further failures stay quiet until a write resets the flag.
    tell = !std::exchange(unwritten_told_, true);
  }
  logging::warn(kLogTarget, "History entry kept in memory as {} until it can be written: {}", entry.id, saved.error());
  announce(HistoryUpdatePayload::added(entry));
  if (tell) {
    // The pasted text is in the list for this session only: the user is told so, once.
    auto app = app_.lock();
    if (app) app->emit(kHistorySaveErrorEvent, platform::Json(saved.error()));
  }
  return {std::move(entry), saved.error()};
}

// Kept entries are older than the new one and go first, because paging and the count limit take a
// higher id to mean a newer entry. If one of them still cannot be written, the new entry is not
// tried and the caller gets that error. Holding the mutex over both steps keeps another thread
// from inserting in between.
Result<void> HistoryManager::insert_after_unwritten(HistoryEntry& entry) {
  std::lock_guard lock(unwritten_mutex_);
  if (auto written = write_unwritten_locked(); !written) return written;
  if (auto inserted = insert_entry(entry); !inserted) return inserted;
  unwritten_told_ = false;
  return {};
}

Result<void> HistoryManager::insert_entry(HistoryEntry& entry) const {
  auto db = open_connection();
  if (!db) return fail(db.error());
  // The values follow ?1 to ?9 of kInsert in order. Booleans are stored as 0 or 1, and absent
  // texts as NULL.
  auto inserted = db->execute(kInsert, {entry.file_name, entry.timestamp, int64_t{entry.saved ? 1 : 0}, entry.title,
                                        entry.transcription_text, sqlite::null_or(entry.post_processed_text),
                                        sqlite::null_or(entry.post_process_prompt),
                                        int64_t{entry.post_process_requested ? 1 : 0}, entry.source});
  if (!inserted) return fail(inserted.error());
  // The last row id belongs to a connection, and this one is local to the call, so no other insert
  // can have changed it.
  entry.id = db->last_insert_rowid();
  return {};
}

// The caller must hold unwritten_mutex_. Entries are taken from the front, the oldest first, and
// leave the list only after their insert succeeded. If the second of three fails, the first is a
// row by then and the other two wait in order for the next attempt.
Result<void> HistoryManager::write_unwritten_locked() {
  while (!unwritten_.empty()) {
    // A copy, since the entry is still needed for the log line and the event after it has been
    // erased from the list.
    HistoryEntry entry = unwritten_.front();
    const int64_t kept_id = entry.id;
    if (auto inserted = insert_entry(entry); !inserted) return inserted;
    unwritten_.erase(unwritten_.begin());
    unwritten_told_ = false;
    logging::info(kLogTarget, "History entry kept in memory as {} written with id {}", kept_id, entry.id);
    // Listeners know the entry by its temporary id, so it is withdrawn under that id and then
    // added under its row id. Both events go out while the caller holds the mutex, so a listener
    // must not make this thread wait for a method that takes it.
    announce(HistoryUpdatePayload::deleted(kept_id));
    announce(HistoryUpdatePayload::added(entry));
  }
  return {};
}

// The caller must hold unwritten_mutex_ for as long as it uses the pointer, which refers to the
// element in the list itself and is null if no entry has the id.
HistoryEntry* HistoryManager::find_unwritten_locked(int64_t id) {
  for (auto& e : unwritten_)
    if (e.id == id) return &e;
  return nullptr;
}

std::vector<std::string> HistoryManager::recording_files() const {
  std::vector<std::string> names;
  std::error_code ec;
  // The error-code forms keep an unreadable folder from throwing. On an error the loop ends, and
  // the names found so far are returned after a warning.
  for (fs::directory_iterator it(recordings_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (recording_name_timestamp(name)) names.push_back(std::move(name));
  }
  if (ec) logging::warn(kLogTarget, "Failed to list recordings in {}: {}", quoted(recordings_dir_), ec.message());
  return names;
}

// Adds a dictation with empty text for each given recording that neither the table nor the kept
// entries name. If an insert fails, the call returns an error although earlier rows stay written
// and announced; a repeated call passes over those, since their names are then known.
Result<std::vector<HistoryEntry>> HistoryManager::list_unlisted_recordings(const std::vector<std::string>& names) {
  std::vector<HistoryEntry> listed;
  if (names.empty()) return listed;
  std::unordered_set<std::string> known;
  {
    auto db = open_connection();
    if (!db) return fail(db.error());
    // Rows of every source count, saved or not. Only file transcriptions, which are stored with an
    // empty name, are left out.
    auto stmt = db->prepare("SELECT file_name FROM transcription_history WHERE file_name != ''");
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      if (auto name = stmt->row().text("file_name")) known.insert(std::move(*name));
    }
  }
  std::vector<std::pair<int64_t, std::string>> unlisted;
  {
    // A kept entry already owns its recording; without this step the file would get a second
    // entry.
    std::lock_guard lock(unwritten_mutex_);
    for (const auto& e : unwritten_) known.insert(e.file_name);
  }
  for (const auto& name : names) {
    const auto timestamp = recording_name_timestamp(name);
    if (!timestamp || known.contains(name)) continue;
    struct stat st {};
    // A name reserved by a run that ended before it wrote a sample holds no recording.
    if (::lstat((recordings_dir_ / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
    unlisted.emplace_back(*timestamp, name);
  }
  // Pairs sort by timestamp first, so older recordings are inserted first and get the lower ids.
  // Names decide within the same second.
  std::sort(unlisted.begin(), unlisted.end());
  for (const auto& [timestamp, name] : unlisted) {
    // The seconds in the name become both timestamp and title, so the entry shows when the
    // dictation was recorded and not when it was listed.
    HistoryEntry entry = dictation_entry(timestamp, name, "", false, std::nullopt, std::nullopt);
    // Inserted directly and not through save_dictation, so no clean-up runs between the inserts.
    if (auto inserted = insert_after_unwritten(entry); !inserted) return fail(inserted.error());
    logging::info(kLogTarget, "Listed recording {} that had no history entry, with id {}", name, entry.id);
    announce(HistoryUpdatePayload::added(entry));
    listed.push_back(std::move(entry));
  }
  return listed;
}

// The file name stays empty because no recording belongs to the entry, which leaves later
// deletions with no file to remove. An insert that fails is returned and not kept in memory. No
// clean-up runs here, yet the row counts towards the limit at the next one.
Result<HistoryEntry> HistoryManager::save_file_transcription(const std::string& text,
                                                             const std::optional<std::string>& post_processed_text,
                                                             const std::optional<std::string>& post_process_prompt) {
  HistoryEntry entry;
  entry.timestamp = now();
  entry.title = format_recording_title(entry.timestamp);
  entry.transcription_text = text;
  entry.post_processed_text = post_processed_text;
  entry.post_process_prompt = post_process_prompt;
  // The caller passes no separate flag, so the presence of a prompt stands for the request.
  entry.post_process_requested = post_process_prompt.has_value();
  entry.source = kSourceFile;
  if (auto inserted = insert_after_unwritten(entry); !inserted) return fail(inserted.error());
  logging::debug(kLogTarget, "Saved file transcription to database");
  announce(HistoryUpdatePayload::added(entry));
  return entry;
}

// The lambda brings every failure to one place, where the common prefix is added. Unlike in
// read_rows, one row that cannot be mapped fails the whole list. The kept entries need no look, as
// only dictations are kept in memory.
Result<std::vector<HistoryEntry>> HistoryManager::get_file_transcription_entries() {
  auto rows = [&]() -> Result<std::vector<HistoryEntry>> {
    auto db = open_connection();
    if (!db) return fail(db.error());
    auto stmt = db->prepare(kFileRows);
    if (!stmt) return fail(stmt.error());
    std::vector<HistoryEntry> out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) return out;
      auto entry = map_history_row(stmt->row());
      if (!entry) return fail(entry.error());
      out.push_back(std::move(*entry));
    }
  }();
  if (!rows) return fail("Failed to get file transcription entries: " + rows.error());
  return rows;
}

Result<void> HistoryManager::cleanup_old_entries() {
  // No event per removed row: a clean-up can remove a great many at once, and the pages see
  // the removals at their next load.
  auto cleaned = cleanup(now());
  if (!cleaned) return fail(cleaned.error());
  return {};
}

// Chooses rows either by count or by age, and then deletes them together with their recordings.
// Both queries take only rows with saved = 0, so a saved entry is neither removed nor counted. The
// settings are loaded on each call, so a changed period applies from the next clean-up.
Result<HistoryManager::Removed> HistoryManager::cleanup(int64_t at) {
  auto app = app_.lock();
  if (!app) return fail("the application has ended");
  const settings::AppSettings s = settings::load_settings(*app);
  using settings::RecordingRetentionPeriod;
  // Zero marks the count limit below; each period by age sets a value above zero.
  int64_t age = 0;
  switch (s.recording_retention_period) {
    case RecordingRetentionPeriod::Never: return Removed{};
    case RecordingRetentionPeriod::PreserveLimit: break;
    // Ages are in seconds of 86400 per day: 3 days make 259200, 14 days 1209600 and 90 days
    // 7776000, so a month counts as 30 days.
    case RecordingRetentionPeriod::Days3: age = 259200; break;
    case RecordingRetentionPeriod::Weeks2: age = 1209600; break;
    case RecordingRetentionPeriod::Months3: age = 7776000; break;
  }
  std::vector<std::pair<int64_t, std::string>> doomed;
  {
    auto db = open_connection();
    if (!db) return fail(db.error());
    // All rows are read and the statement finished before anything is deleted.
    if (age == 0) {
      auto stmt = db->prepare(kUnsaved);
      if (!stmt) return fail(stmt.error());
      uint64_t seen = 0;
      for (;;) {
        auto more = stmt->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        const sqlite::Row row = stmt->row();
        auto id = row.integer("id");
        if (!id) return fail(id.error());
        // Counted before the comparison: with a limit of 5 and seven unsaved rows, the five newest
        // stay and the two oldest are doomed. A limit of 0 dooms every unsaved row.
        if (++seen <= s.history_limit) continue;
        auto name = row.text("file_name");
        doomed.emplace_back(*id, name ? std::move(*name) : std::string());
      }
    } else {
      // At second 1000000 with an age of 259200, rows with a timestamp below 740800 are collected.
      auto rows = collect(*db, kOlderThan, {at - age});
      if (!rows) return fail(rows.error());
      doomed = std::move(*rows);
    }
  }
  auto removed = delete_rows_then_files(doomed);
  if (!removed) return removed;
  // This counts files and not rows, so a clean-up that removed only entries without a recording
  // logs nothing here.
  if (removed->files > 0) {
    if (age == 0)
      logging::debug(kLogTarget, "Cleaned up {} old history entries by count", removed->files);
    else
      logging::debug(kLogTarget, "Cleaned up {} old history entries based on retention period", removed->files);
  }
  return removed;
}

// The result is the number of recordings removed. It is lower than the number of entries when a
// name is empty or its file is already gone.
Result<size_t> HistoryManager::delete_entry_with_file(const std::vector<std::pair<int64_t, std::string>>& entries) {
  auto removed = delete_rows_then_files(entries);
  if (!removed) return fail(removed.error());
  return removed->files;
}

// Deletes all the rows or none, and only then the files, so a failed transaction leaves no entry
// without its recording. BEGIN IMMEDIATE asks for the write lock at once, so a busy database is
// noticed before the first delete. A file that cannot be removed is logged but does not fail the
// call, since the rows are gone by then.
Result<HistoryManager::Removed> HistoryManager::delete_rows_then_files(
    const std::vector<std::pair<int64_t, std::string>>& entries) {
  Removed removed;
  if (entries.empty()) return removed;
  {
    auto db = open_connection();
    if (!db) return fail(db.error());
    // One transaction: a large clean-up is one commit, and a failure deletes nothing.
    if (auto begun = db->execute_batch("BEGIN IMMEDIATE"); !begun) return fail(begun.error());
    for (const auto& [id, name] : entries) {
      auto deleted = db->execute("DELETE FROM transcription_history WHERE id = ?1", {id});
      if (!deleted) {
        (void)db->execute_batch("ROLLBACK");
        return fail(deleted.error());
      }
      // An id that no longer had a row changes nothing and is left out of the ids; it is not an
      // error.
      if (*deleted > 0) removed.ids.push_back(id);
    }
    if (auto committed = db->execute_batch("COMMIT"); !committed) {
      if (!sqlite3_get_autocommit(db->handle())) (void)db->execute_batch("ROLLBACK");
      return fail(committed.error());
    }
  }
  // Files only after the rows are gone for good.
  for (const auto& [id, name] : entries) {
    if (remove_recording(recordings_dir_, name, "Failed to delete WAV file {}: {}") == Removal::Removed) {
      logging::debug(kLogTarget, "Deleted old WAV file: {}", name);
      ++removed.files;
    }
  }
  return removed;
}

// Presents one list, newest first: the kept entries, then the rows of the table. The cursor is the
// id after which the page continues, and its kind tells whether that point lies among the kept
// entries or in the table.
Result<PaginatedHistory> HistoryManager::get_history_entries(std::optional<int64_t> cursor,
                                                             std::optional<uint64_t> limit) {
  std::vector<HistoryEntry> kept;
  {
    std::lock_guard lock(unwritten_mutex_);
    // The first page is where the user looks for them: a disk that allows again gets them now.
    if (!cursor && !unwritten_.empty())
      if (auto written = write_unwritten_locked(); !written)
        logging::debug(kLogTarget, "History entries kept in memory still cannot be written: {}", written.error());
    // The newest kept entry is at the back, and ids fall with time, which has two effects: the
    // walk runs from back to front, and the entries after a cursor are those with a greater id. Of
    // kept ids n, n-1 and n-2, a cursor at n-1 leaves only n. A cursor that is a row id leaves
    // none, as the kept entries came before it.
    for (auto it = unwritten_.rbegin(); it != unwritten_.rend(); ++it)
      if (!cursor || (is_unwritten_id(*cursor) && it->id > *cursor)) kept.push_back(*it);
  }
  const uint64_t page_size = limit ? std::min(*limit, kMaxPageSize) : UINT64_MAX;
  PaginatedHistory page;
  // If the kept entries alone overflow the page, the table is not read. If they fill it exactly,
  // read_rows is asked for 0 rows and only reports whether any exist.
  if (kept.size() > page_size) {
    kept.resize(page_size);
    page.entries = std::move(kept);
    page.has_more = true;
    return page;
  }
  // The rows follow the kept entries from the newest on.
  const auto row_cursor = cursor && !is_unwritten_id(*cursor) ? cursor : std::nullopt;
  // A temporary id means nothing among row ids, so the table is then read from its newest row.
  // With a limit of 20 and 3 kept entries, 17 rows are asked for.
  auto rows = read_rows(row_cursor, limit ? std::optional<uint64_t>(page_size - kept.size()) : std::nullopt);
  if (!rows) return rows;
  page.entries = std::move(kept);
  page.entries.insert(page.entries.end(), std::make_move_iterator(rows->entries.begin()),
                      std::make_move_iterator(rows->entries.end()));
  page.has_more = rows->has_more;
  return page;
}

// Reads one page of dictations from the table alone. To learn whether more follow, it asks for one
// row beyond the page: with a limit of 20 the query fetches up to 21, and the last only sets
// has_more. Without a limit it reads everything and has_more stays false.
Result<PaginatedHistory> HistoryManager::read_rows(std::optional<int64_t> cursor, std::optional<uint64_t> limit) {
  auto db = open_connection();
  if (!db) return fail(db.error());
  uint64_t page_size = UINT64_MAX;
  // A placeholder that every branch below replaces before it is tested.
  Result<sqlite::Statement> stmt = fail("");
  std::vector<sqlite::Value> values;
  if (!limit) {
    stmt = db->prepare(kPageAll);
  } else {
    page_size = std::min(*limit, kMaxPageSize);
    const auto fetch = static_cast<int64_t>(page_size + 1);
    if (cursor) {
      stmt = db->prepare(kPageAfter);
      values = {*cursor, fetch};
    } else {
      stmt = db->prepare(kPageFirst);
      values = {fetch};
    }
  }
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind(values); !b) return fail(b.error());
  PaginatedHistory page;
  uint64_t fetched = 0;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    // Counts each row fetched, including those skipped below, so a page with a bad row comes out
    // shorter than its limit while has_more stays right.
    if (++fetched > page_size) {
      page.has_more = true;
      break;
    }
    auto entry = map_history_row(stmt->row());
    if (!entry) {
      // One bad row must not hide the rest of the history.
      auto id = stmt->row().integer("id");
      logging::error(kLogTarget, "Skipping history entry {}: {}", id ? std::to_string(*id) : "?", entry.error());
      continue;
    }
    page.entries.push_back(std::move(*entry));
  }
  return page;
}

// A kept entry is changed in memory and carries the new flag into its row when it is written. For
// both kinds an unknown id gives the kNoRows error, and nothing is announced.
Result<void> HistoryManager::toggle_saved_status(int64_t id) {
  if (is_unwritten_id(id)) {
    {
      std::lock_guard lock(unwritten_mutex_);
      auto* kept = find_unwritten_locked(id);
      if (!kept) return fail(sqlite::kNoRows);
      kept->saved = !kept->saved;
    }
    announce(HistoryUpdatePayload::toggled(id));
    return {};
  }
  auto db = open_connection();
  if (!db) return fail(db.error());
  auto saved = db->query_row("SELECT saved FROM transcription_history WHERE id = ?1", {id},
                             [](const sqlite::Row& r) { return r.integer("saved"); });
  if (!saved) return fail(saved.error());
  // Any stored value other than 0 counts as saved and is turned into 0.
  const bool now_saved = *saved == 0;
  auto updated =
      db->execute("UPDATE transcription_history SET saved = ?1 WHERE id = ?2", {int64_t{now_saved ? 1 : 0}, id});
  if (!updated) return fail(updated.error());
  logging::debug(kLogTarget, "Toggled saved status for entry {}: {}", id, now_saved);
  announce(HistoryUpdatePayload::toggled(id));
  return {};
}

// Deleting an id that does not exist succeeds and is announced all the same, for kept entries as
// for rows, so the call can be repeated.
Result<void> HistoryManager::delete_entry(int64_t id) {
  if (is_unwritten_id(id)) {
    std::string file_name;
    {
      std::lock_guard lock(unwritten_mutex_);
      auto kept = std::find_if(unwritten_.begin(), unwritten_.end(), [id](const auto& e) { return e.id == id; });
      if (kept != unwritten_.end()) {
        // Copied before erase destroys the entry; the file itself is removed after the lock is
        // released, so disk work does not hold up other users of the list.
        file_name = kept->file_name;
        unwritten_.erase(kept);
      }
    }
    if (!file_name.empty()) (void)remove_recording(recordings_dir_, file_name, "Failed to delete audio file {}: {}");
    logging::debug(kLogTarget, "Deleted history entry with id: {}", id);
    announce(HistoryUpdatePayload::deleted(id));
    return {};
  }
  auto db = open_connection();
  if (!db) return fail(db.error());
  // Only the name is needed, so a row that cannot be mapped can still be deleted.
  auto stmt = db->prepare("SELECT file_name FROM transcription_history WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind({id}); !b) return fail(b.error());
  auto found = stmt->step();
  if (!found) return fail(found.error());
  std::string file_name;
  if (*found) {
    auto name = stmt->row().text("file_name");
    if (name)
      file_name = std::move(*name);
    else
      logging::error(kLogTarget, "History entry {} has no readable file name: {}", id, name.error());
  }
  // The SELECT was stepped but not run to its end. Replacing it with an empty statement lets go of
  // its read before the DELETE runs on the same connection.
  stmt = sqlite::Statement();
  auto deleted = db->execute("DELETE FROM transcription_history WHERE id = ?1", {id});
  if (!deleted) return fail(deleted.error());
  // Comes after the row is gone, so a failed DELETE leaves the entry with its recording. The
  // result is dropped because remove_recording logs its own failures and the entry no longer
  // exists.
  if (!file_name.empty()) (void)remove_recording(recordings_dir_, file_name, "Failed to delete audio file {}: {}");
  logging::debug(kLogTarget, "Deleted history entry with id: {}", id);
  announce(HistoryUpdatePayload::deleted(id));
  return {};
}

// An id without an entry is a success with an empty optional; errors are left for a database that
// fails or a row that cannot be mapped. For a kept entry the caller gets a copy made under the
// lock.
Result<std::optional<HistoryEntry>> HistoryManager::get_entry_by_id(int64_t id) {
  if (is_unwritten_id(id)) {
    std::lock_guard lock(unwritten_mutex_);
    auto* kept = find_unwritten_locked(id);
    return kept ? std::optional<HistoryEntry>(*kept) : std::nullopt;
  }
  auto db = open_connection();
  if (!db) return fail(db.error());
  auto entry = db->query_row(kById, {id}, map_history_row);
  if (entry) return std::optional<HistoryEntry>(std::move(*entry));
  if (entry.error() == sqlite::kNoRows) return std::optional<HistoryEntry>{};
  return fail(entry.error());
}

// Replaces all three texts together, so an absent optional clears the stored value instead of
// keeping it. Here, unlike in get_entry_by_id, an unknown id is an error.
Result<HistoryEntry> HistoryManager::update_transcription(int64_t id, const std::string& text,
                                                          const std::optional<std::string>& post_processed_text,
                                                          const std::optional<std::string>& post_process_prompt) {
  if (is_unwritten_id(id)) {
    HistoryEntry entry;
    {
      std::lock_guard lock(unwritten_mutex_);
      auto* kept = find_unwritten_locked(id);
      if (!kept) return fail(fmt::format("History entry {} not found", id));
      kept->transcription_text = text;
      kept->post_processed_text = post_processed_text;
      kept->post_process_prompt = post_process_prompt;
      // Copied under the lock, so the event and the result show this change even if another thread
      // alters or writes the entry right after.
      entry = *kept;
    }
    logging::debug(kLogTarget, "Updated transcription for history entry {}", id);
    announce(HistoryUpdatePayload::updated(entry));
    return entry;
  }
  auto db = open_connection();
  if (!db) return fail(db.error());
  auto changed = db->execute(kUpdateTexts, {text, sqlite::null_or(post_processed_text),
                                            sqlite::null_or(post_process_prompt), id});
  if (!changed) return fail(changed.error());
  if (*changed == 0) return fail(fmt::format("History entry {} not found", id));
  // Read back because the event and the result carry the whole entry, including the columns that
  // the update left alone, such as title and saved flag.
  auto entry = db->query_row(kReread, {id}, map_history_row);
  if (!entry) return fail(entry.error());
  logging::debug(kLogTarget, "Updated transcription for history entry {}", id);
  announce(HistoryUpdatePayload::updated(*entry));
  return entry;
}

// Only builds the path and does not look for the file. The empty name of a file transcription is
// refused as well, since is_plain_file_name rejects it.
Result<fs::path> HistoryManager::audio_file_path(std::string_view file_name) const {
  if (!is_plain_file_name(file_name)) return fail("Invalid file path");
  return recordings_dir_ / fs::path(std::string(file_name));
}

}  // namespace murvelle::history
