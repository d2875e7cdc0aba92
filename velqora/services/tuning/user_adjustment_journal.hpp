#pragma once
// The user-adjustment journal: analyses, applies and restores the rows of the merged user-adjustment
// catalogue through a backend, keeping each original durable before anything is written and
// restoring only where Windows still holds the value this journal set.
//
// Operating-system failures: a backend that cannot turn a Windows failure into a sentence raises
// velqora::WindowsError (a std::system_error in the system category whose value is the Windows error code,
// so the bridge's failure log reads the code too). The journal also counts any other
// std::system_error and platform::FsError as an operating-system failure. Such a failure becomes
// the communication sentence of the row and the code is logged; every other exception that is not
// an AdjustmentError passes through unchanged.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "velqora/base/errors.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/tuning/user_adjustments.hpp"
#include "velqora/state/journal.hpp"

namespace velqora::services::user_adjustment_journal {

// The three journals of the data folder, each with its own instance and writer.
inline constexpr const char* MANUAL_FILE = "user_adjustments.json";
inline constexpr const char* AUTOMATIC_FILE = "automatic_user_adjustments.json";
inline constexpr const char* GAME_FOCUS_FILE = "game_focus.json";

inline constexpr std::size_t TRIM_THRESHOLD = 240;  // saved with more records than this: trimmed
inline constexpr std::size_t TRIM_KEEP_FINISHED = 200;


// What the journal reads of the merged catalogue. The default answers from the catalogue itself;
// tests stand in rows that are not built yet.
class CatalogueView {
public:
    virtual ~CatalogueView() = default;
    virtual const std::vector<user_adjustments::Spec>& specs() const { return user_adjustments::SPECS(); }
    virtual const Json* spec(std::string_view name) const { return user_adjustments::spec(name); }
    virtual bool valid_value(std::string_view name, const Json& value) const {
        return user_adjustments::valid_value(name, value);
    }
    virtual std::string original_label(std::string_view name, const Json& value) const {
        return user_adjustments::original_label(name, value);
    }
    virtual bool is_gaming_registry(std::string_view name) const { return user_adjustments::is_gaming_registry(name); }
    virtual bool is_spi_row(std::string_view name) const { return user_adjustments::is_spi_row(name); }
};

// The journal's description for `catalogue` (its records name rows of that catalogue): states,
// checks, sentences, trimming and checkpoints "adjustments.*".
journal::Schema journal_schema(std::shared_ptr<const CatalogueView> catalogue);

struct ApplyOptions {
    // A copy of each finished row ("done", "failed" or "not_run"), in order.
    std::function<void(const Json& row)> on_result;
    // Called before each name is checked and again just before its write; refuses by throwing
    // AdjustmentError.
    std::function<void()> authorize;
    // The "working" row of each name, just before its original is read again.
    std::function<void(const Json& row)> on_start;
    // Go on after a failure whose original is confirmed untouched.
    bool continue_safe_failures = false;
};

class UserAdjustments {
public:
    // Nothing is read or written here; a missing journal stands for an empty one.
    UserAdjustments(platform::Platform& platform, std::string journal_path,
                    std::shared_ptr<user_adjustments::Backend> backend = nullptr,
                    std::shared_ptr<const CatalogueView> catalogue = nullptr);

    // Public so that the restore-conflict review can read values through it.
    user_adjustments::Backend& backend() { return *backend_; }
    const std::string& journal_path() const { return path_; }
    // The catalogue its records name (targets, flags).
    std::shared_ptr<const CatalogueView> catalogue() const { return catalogue_; }

    // The validated journal ({"schema": 1, "records": [...]}); an empty one when the file is
    // missing. An unreadable or invalid file raises AdjustmentError and is left untouched.
    Json read_journal();

    // Copies of the records not yet restored, in file order, with "title" and "before_label".
    Json pending();

    // One analysis row per catalogue name (or per name of `names`, in catalogue order).
    // `names`: absent, or a JSON list of unique catalogue names.
    Json analyze(const std::optional<Json>& names = std::nullopt,
                 const std::function<void(const Json& rows)>& on_progress = {});

    // Applies the selected names one after another; one result row per selected name.
    // `offers`: the analysis rows the caller kept (only "id", "status" and "before" are used);
    // `selected`: a JSON list of names.
    Json apply(const Json& offers, const Json& selected, const ApplyOptions& options = {});

    // Restores the pending records newest first (all of them, or those of the given names); one
    // result row per record handled.
    Json restore(const std::optional<std::vector<std::string>>& selected = std::nullopt);

private:
    std::string backup_folder() const;

    platform::Platform& platform_;
    std::string path_;
    std::shared_ptr<user_adjustments::Backend> backend_;
    std::shared_ptr<const CatalogueView> catalogue_;
    journal::Schema schema_;
    journal::Journal journal_;
    std::recursive_mutex lock_;
};

// The journal as it is saved: with more than TRIM_THRESHOLD records, the last TRIM_KEEP_FINISHED
// finished records followed by every pending record, each group in its order.
Json trimmed(const Json& journal);

}  // namespace velqora::services::user_adjustment_journal
