#pragma once
// A user-adjustment catalogue of plain switches for bridge tests: each name with its title and
// the target 1; a value is 0 or 1, its label the value itself.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/services/tuning/user_adjustment_journal.hpp"

namespace velqora::testing {

class SwitchCatalogue : public services::user_adjustment_journal::CatalogueView {
public:
    // (name, title) in catalogue order.
    explicit SwitchCatalogue(const std::vector<std::pair<std::string, std::string>>& switches) {
        for (const auto& [name, title] : switches) rows_.push_back({name, Json{{"title", title}, {"target", 1}}});
    }
    const std::vector<services::user_adjustments::Spec>& specs() const override { return rows_; }
    const Json* spec(std::string_view name) const override {
        for (const auto& row : rows_) {
            if (row.name == name) return &row.row;
        }
        return nullptr;
    }
    bool valid_value(std::string_view, const Json& value) const override {
        return value.is_number_integer() && (value == 0 || value == 1);
    }
    std::string original_label(std::string_view, const Json& value) const override { return value.dump(); }

private:
    std::vector<services::user_adjustments::Spec> rows_;
};

}  // namespace velqora::testing
