// How the admin tool's steps say what went wrong. A step that makes
// nothing returns std::optional<failure>, empty when it worked; a step that
// makes something returns result<T>, the thing or the failure. Nothing is
// handed back through a parameter.
//
// A failure is the sentence the tool reports (report() adds the program's
// name and the full stop), so the step that fails says what went wrong in
// the operator's terms and its callers only add where they were.
//
// Machinery never prints. What a step has to say along the way, beside its
// failure (a leftover file it removed, a connection it lost), it hands a
// sentence at a time to a sayer its command gives it; the command shows it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "storage.hpp"

struct failure {
    std::string sentence;

    failure(std::string text) : sentence(std::move(text)) {}
    failure(const char* text) : sentence(text) {}
    // A failed file call, as its message says it.
    failure(const io_error& error) : sentence(error.message()) {}
};

template <typename T>
class result {
public:
    result(T value) : held_(std::move(value)) {}
    result(failure why) : held_(std::move(why)) {}

    explicit operator bool() const { return held_.index() == 0; }
    T& operator*() { return std::get<0>(held_); }
    T* operator->() { return &std::get<0>(held_); }
    // Why there is no value; only when there is none.
    const failure& why() const { return std::get<1>(held_); }

private:
    std::variant<T, failure> held_;
};

// Takes one sentence a step has to say, as it stands: the command makes
// it safe to show.
using sayer = std::function<void(std::string_view sentence)>;
