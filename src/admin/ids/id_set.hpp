// The IDs of a register and of an import, in one open-addressing hash
// table of fixed-size slots: an ID is at most 10 bytes, so its key is kept
// in place, with no allocation per ID.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ids/id_key.hpp"

class id_set {
public:
    enum class origin : std::uint8_t { none, stored, imported };

    struct entry {
        origin from = origin::none;
        std::uint32_t where = 0;  // record number or input line
    };

    // Adds an ID (not empty, at most id_width bytes, no NUL) unless it is
    // there already; returns the entry it had then (origin none when new).
    entry insert(std::string_view id, origin from, std::uint32_t where) {
        if (count_ * 2 >= slots_.size()) grow();
        const slot key_slot = make_slot(key_of(id), from, where);
        slot* s = find(key_slot);
        if (s->from != origin::none) return {s->from, s->where};
        *s = key_slot;
        ++count_;
        return {};
    }

    // The entry of a key; origin none when it is not in the set.
    entry find(const id_key& key) const {
        if (slots_.empty()) return {};
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash_of(key) & mask;; i = (i + 1) & mask) {
            const slot& s = slots_[i];
            if (s.from == origin::none) return {};
            if (s.low == key.low && s.high == key.high) return {s.from, s.where};
        }
    }

    std::size_t size() const { return count_; }

    // Room for `expected` IDs without growing on the way.
    void reserve(std::size_t expected) {
        std::size_t slots = 1024;
        while (slots < expected * 2) slots *= 2;
        if (slots > slots_.size()) resize(slots);
    }

private:
    struct slot {
        std::uint64_t low;
        std::uint16_t high;
        origin from;
        std::uint8_t unused;
        std::uint32_t where;
        id_key key() const { return {low, high}; }
    };
    static_assert(sizeof(slot) == 16);

    static slot make_slot(const id_key& key, origin from, std::uint32_t where) {
        return slot{key.low, key.high, from, 0, where};
    }

    slot* find(const slot& key) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash_of(key.key()) & mask;; i = (i + 1) & mask) {
            slot& s = slots_[i];
            if (s.from == origin::none || (s.low == key.low && s.high == key.high)) return &s;
        }
    }

    void grow() { resize(slots_.empty() ? 1024 : slots_.size() * 2); }

    void resize(std::size_t slots) {
        std::vector<slot> old(slots);
        old.swap(slots_);
        for (const slot& s : old) {
            if (s.from != origin::none) *find(s) = s;
        }
    }

    std::vector<slot> slots_;
    std::size_t count_ = 0;
};
