#pragma once
// A constant table keyed by short texts, in the order it was written: lookups by key, iteration
// in that order. Meant for the program's fixed vocabularies (a few dozen rows), built at compile
// time and shared by every thread without a lock.
#include <array>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace velqora {

template <class V, std::size_t N>
struct FixedMap {
    using Entry = std::pair<std::string_view, V>;
    std::array<Entry, N> entries;

    constexpr const V* find(std::string_view key) const {
        for (const auto& e : entries) {
            if (e.first == key) return &e.second;
        }
        return nullptr;
    }
    constexpr bool contains(std::string_view key) const { return index_of(key) != N; }
    // The value of a key the caller knows is there; anything else is a programming error.
    constexpr const V& at(std::string_view key) const {
        for (const auto& e : entries) {
            if (e.first == key) return e.second;
        }
        throw std::out_of_range("FixedMap: " + std::string(key));
    }
    // The position of a key in the table; N when it is not there.
    constexpr std::size_t index_of(std::string_view key) const {
        for (std::size_t i = 0; i < N; ++i) {
            if (entries[i].first == key) return i;
        }
        return N;
    }
    constexpr std::size_t size() const { return N; }
    constexpr auto begin() const { return entries.begin(); }
    constexpr auto end() const { return entries.end(); }
};

// A constant set of short texts, in the order it was written.
template <std::size_t N>
struct FixedSet {
    std::array<std::string_view, N> items;

    constexpr bool contains(std::string_view item) const {
        for (auto i : items) {
            if (i == item) return true;
        }
        return false;
    }
    constexpr std::size_t size() const { return N; }
    constexpr auto begin() const { return items.begin(); }
    constexpr auto end() const { return items.end(); }
};

// A table of rows kept per id (each row with a `key` member): the row of `key` under `id`, or
// nullptr when either is not there.
template <class Row, std::size_t N>
constexpr const Row* find_row(const FixedMap<std::span<const Row>, N>& table, std::string_view id, std::string_view key) {
    if (const auto* rows = table.find(id)) {
        for (const auto& row : *rows) {
            if (row.key == key) return &row;
        }
    }
    return nullptr;
}

}  // namespace velqora
