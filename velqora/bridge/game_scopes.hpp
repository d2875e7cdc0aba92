#pragma once
// A game scope of the restore-point gate: the settings adapter of one game, seen only through its
// current offer. The gate binds a restore point or a local-backups approval to that offer's id and
// renews the offer's lifetime when it creates a point for it. The game adapters fill this in as
// they are built; until then the bridge has no game scope.
#include <optional>

#include "velqora/base/jsonutil.hpp"

namespace velqora {

class GameOfferScope {
public:
    virtual ~GameOfferScope() = default;
    // The adapter's current offer, with at least `id` (its token) and `at` (its monotonic time);
    // nothing when it has none.
    virtual std::optional<Json> offer() = 0;
    // Sets the current offer's `at` (and that of the companion offers that go with it) to `at`:
    // lifetimes only, never the content.
    virtual void renew_offer(double at) = 0;
};

}  // namespace velqora
