// The IDs of a register and of an import, in one open-addressing hash
// table of fixed-size slots: an ID is at most 10 bytes, so it is kept in
// place, with no allocation per ID.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "record.hpp"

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
        slot key_slot = make_slot(id, from, where);
        slot* s = find(key_slot);
        if (s->from != origin::none) return {s->from, s->where};
        *s = key_slot;
        ++count_;
        return {};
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
        char key[id_width];
        origin from;
        std::uint8_t unused;
        std::uint32_t where;
    };
    static_assert(sizeof(slot) == 16);

    static slot make_slot(std::string_view id, origin from, std::uint32_t where) {
        slot s{};
        std::memcpy(s.key, id.data(), id.size() < id_width ? id.size() : id_width);
        s.from = from;
        s.where = where;
        return s;
    }

    static std::uint64_t hash(const slot& s) {
        std::uint64_t low;
        std::uint16_t high;
        std::memcpy(&low, s.key, 8);
        std::memcpy(&high, s.key + 8, 2);
        // Every key bit reaches the low bits the table uses.
        std::uint64_t h = low ^ (std::uint64_t{high} * 0x9E3779B97F4A7C15ull);
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        return h ^ (h >> 33);
    }

    slot* find(const slot& key) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
            slot& s = slots_[i];
            if (s.from == origin::none || std::memcmp(s.key, key.key, id_width) == 0) return &s;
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
