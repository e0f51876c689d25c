#pragma once
// History rows read back from the database as records.
#include "managers/history/sqlite.hpp"
#include "records/history_entry.hpp"
#include "utils/result.hpp"

namespace murvelle::history {

// The one mapping from a result row that selects all ten columns (in any order). A missing
// column, another storage class or bad UTF-8 fails the row; an unreadable source is taken
// as a dictation's.
Result<HistoryEntry> map_history_row(const sqlite::Row& row);

}  // namespace murvelle::history
