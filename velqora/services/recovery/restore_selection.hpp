#pragma once
// Key-by-key bookkeeping of a journal record that changed many keys of one settings file: which
// keys remain, which of them a selection names, and marking keys restored or missing. The record
// belongs to the caller, who persists it; nothing here keeps state.
//
// The record fields read or written: `changes` (object, key -> target, in change order),
// `restored_keys` and `missing_keys` (lists of strings, absent = empty) and `state`.
#include <string>
#include <vector>

#include "velqora/base/jsonutil.hpp"

namespace velqora::services::restore_selection {

// The change keys, in change order, that are neither restored nor missing. Raises
// AdjustmentError when either list is malformed.
std::vector<std::string> remaining_keys(const Json& row);

// With a null `selected`, every remaining key; otherwise the remaining keys `selected` names, in
// change order. A selection that is not a non-empty list of distinct remaining keys is refused
// as a whole (AdjustmentError).
std::vector<std::string> selected_keys(const Json& row, const Json& selected = Json());

// Appends `keys` to `restored_keys` / `missing_keys` (repeats dropped) and sets `state` to
// "restored" once nothing remains. The change is checked on a copy: when it makes the record
// inconsistent, AdjustmentError is raised and `row` is left exactly as it was.
void mark_restored(Json& row, const std::vector<std::string>& keys);
void mark_missing(Json& row, const std::vector<std::string>& keys);

}  // namespace velqora::services::restore_selection
