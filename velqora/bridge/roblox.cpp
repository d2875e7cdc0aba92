// Roblox as the bridge keeps it: the options adapter on roblox_options.json, the bundle that
// joins it with the robloxflags adapter into one review, Roblox's gate scope (whose renewal
// covers the base, bundle and flag offers together) and its place among the restoration owners.
#include "velqora/bridge/record_owner.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/roblox_bundle.hpp"
#include "velqora/services/game_config/roblox_options.hpp"

namespace velqora {

namespace {

// Reaches the offers through the bridge on each call and holds none itself, so the bridge must
// outlive it.
class RobloxOfferScope : public GameOfferScope {
public:
    explicit RobloxOfferScope(DesktopAPI& api) : api_(api) {}
    std::optional<Json> offer() override {
        // Reports the base adapter's offer; the bundle and flag offers are renewed below but not
        // reported here.
        const auto& offer = api_.roblox().offer;
        if (!offer) return std::nullopt;
        return Json{{"id", offer->id}, {"at", offer->at}};
    }
    void renew_offer(double at) override {
        auto& base = api_.roblox();
        if (base.offer) base.offer->at = at;
        auto& bundle = api_.roblox_bundle();
        auto* flags = api_.ini_game("robloxflags");
        // The bundle and flag offers get the new time together or not at all, so a renewal cannot
        // leave one older than the other; the base offer above is renewed on its own.
        if (bundle.offer && flags != nullptr && flags->offer) {
            bundle.offer->at = at;
            flags->offer->at = at;
        }
    }

private:
    DesktopAPI& api_;
};

}  // namespace

void DesktopAPI::build_roblox() {
    services::roblox_options::AdapterOptions options;
    options.journal = platform::path::join(data_dir_, services::roblox_options::JOURNAL_FILE);
    roblox_ = std::make_unique<services::roblox_options::RobloxOptions>(platform_, std::move(options));
}

void DesktopAPI::build_roblox_bundle() {
    roblox_bundle_ = std::make_unique<services::roblox_bundle::RobloxBundle>(
        platform_, platform::path::join(data_dir_, services::roblox_bundle::MARKS_FILE));
}

// Binds the two adapters again on each access, so the bundle works with the ones the bridge holds
// now. The options adapter, the bundle and the robloxflags adapter must have been built before the
// first call.
services::roblox_bundle::RobloxBundle& DesktopAPI::roblox_bundle() {
    roblox_bundle_->bind(*roblox_, *ini_game("robloxflags"));
    return *roblox_bundle_;
}

// A scope already registered under this name stays in place.
void DesktopAPI::add_roblox_scope() { game_scopes_.try_emplace("roblox", std::make_shared<RobloxOfferScope>(*this)); }

void DesktopAPI::add_roblox_owner() {
    // The callbacks keep this raw pointer, so build_roblox must run first and the adapter must
    // stay in place as long as the owner is registered.
    services::roblox_options::RobloxOptions* adapter = roblox_.get();
    add_restore_owner(record_owner(RestoreOrder::roblox, "roblox", "Roblox", "Roblox · ",
                                   {[adapter] { return adapter->read(); },
                                    [adapter](const Json& keys) { return adapter->restore(keys); },
                                    [adapter] { return adapter->pending(); }, [adapter] { return adapter->running(); },
                                    services::roblox_options::RobloxOptions::key_title}));
}

}  // namespace velqora
