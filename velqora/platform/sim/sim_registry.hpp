#pragma once
#include "velqora/platform/registry.hpp"
#include "velqora/platform/sim/store.hpp"

namespace velqora::platform::sim {

// The registry of the simulated machine, kept in the machine state.
class SimRegistry : public Registry {
public:
    explicit SimRegistry(Store& store) : store_(store) {}

    RegRead get(Hive hive, RegView view, const std::string& key, const std::string& name) override;
    RegStatus set(Hive hive, RegView view, const std::string& key, const std::string& name,
                  const RegValue& value) override;
    RegStatus set_existing(Hive hive, RegView view, const std::string& key, const std::string& name,
                           const RegValue& value) override;
    RegStatus remove_value(Hive hive, RegView view, const std::string& key, const std::string& name) override;
    RegStatus create_key(Hive hive, RegView view, const std::string& key) override;
    RegStatus remove_key(Hive hive, RegView view, const std::string& key) override;
    RegStatus key_exists(Hive hive, RegView view, const std::string& key) override;
    RegStatus subkeys(Hive hive, RegView view, const std::string& key, Listing<std::string>& out,
                      std::size_t max_count) override;
    RegStatus values(Hive hive, RegView view, const std::string& key,
                     Listing<std::pair<std::string, RegValue>>& out, std::size_t max_count) override;

private:
    Store& store_;
};

// "read_denied", "write_denied" or "" (clears) for `key` and everything below it.
void set_registry_access_in(Json& state, Hive hive, const std::string& key, const std::string& access);

}  // namespace velqora::platform::sim
