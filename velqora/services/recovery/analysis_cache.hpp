#pragma once
// The read cache of one analysis for an adapter: made by the adapter's `analysis_snapshot`, it
// belongs to the adapter object and the thread that made it until it goes. Scopes nest, the
// innermost of an owner answering, so each analysis starts empty and an outer one comes back
// when an inner one ends. The open scopes of a thread are kept in a ThreadSlot, not a
// thread_local (see thread_slot.hpp).
#include <algorithm>
#include <iterator>
#include <vector>

#include "velqora/base/thread_slot.hpp"
#include "velqora/services/recovery/snapshot_adapter.hpp"

namespace velqora::services {

template <class Owner, class Data>
class ScopedCache final : public SnapshotAdapter::AnalysisCache {
public:
    explicit ScopedCache(const Owner* owner) : owner_(owner) { open_here().push_back(this); }
    ~ScopedCache() override {
        auto& open = open_here();
        const auto it = std::find(open.rbegin(), open.rend(), this);
        if (it != open.rend()) open.erase(std::next(it).base());
    }
    ScopedCache(const ScopedCache&) = delete;
    ScopedCache& operator=(const ScopedCache&) = delete;

    // The innermost scope `owner` has open on this thread; null outside any.
    static Data* innermost(const Owner* owner) {
        auto& open = open_here();
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
            if ((*it)->owner_ == owner) return &(*it)->data_;
        }
        return nullptr;
    }
    // Every scope `owner` has open on this thread, outermost first.
    template <class Visit>
    static void each(const Owner* owner, Visit visit) {
        for (ScopedCache* scope : open_here()) {
            if (scope->owner_ == owner) visit(scope->data_);
        }
    }

private:
    static std::vector<ScopedCache*>& open_here() {
        static ThreadSlot<std::vector<ScopedCache*>> slot;
        return slot.get();
    }

    const Owner* owner_;
    Data data_;
};

}  // namespace velqora::services
