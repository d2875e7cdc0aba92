#pragma once
// What the session experiment backend asks of a module that owns one family of session
// experiments (machine experiments, Windows choices, DNS, network adapter properties). A snapshot
// is a JSON object in the adapter's own shape; the journal records the snapshot read before a
// write and restores by writing it back, so every operation below must hold for any snapshot the
// journal could have kept, including one that was tampered with on disk.
#include <memory>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/services/shell/compatibility.hpp"

namespace velqora::services {

class CapturePermissions;

class SnapshotAdapter {
public:
    virtual ~SnapshotAdapter() = default;

    // Membership decides where the backend sends a key; the adapters' key sets are disjoint from
    // each other and from the backend's own tables.
    virtual bool owns(std::string_view key) const = 0;
    // True only for a snapshot of exactly this adapter's fields and types for `key`; never throws.
    virtual bool valid(std::string_view key, const Json& snapshot) const = 0;
    // The target for a valid original: pure, and different from `before` unless the change is
    // already in place.
    virtual Json goal(std::string_view key, const Json& before) const = 0;

    // Refuses (AdjustmentError) when the experiment may not run on this machine now.
    virtual void check(std::string_view key, const compatibility::WindowsContext& context) = 0;
    // The current, validated snapshot. With `snapshot`, the object it names (the same device,
    // adapter or plan) is read and no other is looked for. Refuses with a sentence for the user
    // when the state is not confirmed or holds values outside the known ones.
    virtual Json read(std::string_view key, const Json* snapshot) = 0;
    // Writes `target` only while the state still equals `expected`, then reads back; refuses
    // snapshots that are invalid or name different objects. Elevated changes go through
    // `launcher` (its lock, its running-helper test and its launch).
    virtual void write(std::string_view key, const Json& expected, const Json& target, CapturePermissions& launcher) = 0;
    // Refuses an apply that needs a consent of its own which is not open; the journal asks before
    // it records anything.
    virtual void admit(std::string_view key, const Json& before, const Json& target) {
        (void)key, (void)before, (void)target;
    }

    // Whether `current` is a mix of the original and the target item by item, the items being
    // the same ones: a partly applied record that may still be written back.
    virtual bool partial_matches(std::string_view key, const Json& current, const Json& before,
                                 const Json& after) const {
        (void)key, (void)current, (void)before, (void)after;
        return false;
    }
    // Whether `current` may be written back to `before` although it equals neither snapshot.
    virtual bool restore_matches(std::string_view key, const Json& current, const Json& before,
                                 const Json& after) const {
        (void)key, (void)current, (void)before, (void)after;
        return false;
    }
    // Whether a read-back counts as the original.
    virtual bool restored_matches(std::string_view key, const Json& current, const Json& original) const {
        (void)key;
        return current == original;
    }
    // Whether a foreign policy value makes taking the setting over unsafe.
    virtual bool policy_conflict(std::string_view key, const Json& before) {
        (void)key, (void)before;
        return false;
    }

    // A read cache for one analysis on the calling thread; nothing when the adapter keeps none.
    class AnalysisCache {
    public:
        virtual ~AnalysisCache() = default;
    };
    virtual std::unique_ptr<AnalysisCache> analysis_snapshot() { return nullptr; }
};

}  // namespace velqora::services
