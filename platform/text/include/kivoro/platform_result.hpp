// Value or failure for the platform layer, which stands below core and its
// Result: `ok()` tells which, `value()` / `error()` read it, and reading the
// side it does not hold throws BadPlatformResultAccess, whose text names the
// result by `noun` ("value() read from a failed {noun} result"). Never dropped
// unread: a caller with nothing to do about a failure says so with `(void)`
// and a reason. Plain values, any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace kivoro {

// Reading the side a result does not hold: a fault in the caller.
struct BadPlatformResultAccess : std::logic_error {
    using std::logic_error::logic_error;
};

// A string literal as a template argument: the result's name in its faults.
template <std::size_t N>
struct ResultNoun {
    char text[N];
    constexpr ResultNoun(const char (&s)[N]) { std::copy_n(s, N, text); }
};

template <class T, class E, ResultNoun noun>
class [[nodiscard]] PlatformResult {
public:
    PlatformResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    PlatformResult(E error) : v_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() {
        if (!ok()) fault("value() read from a failed ");
        return std::get<0>(v_);
    }
    const T& value() const {
        if (!ok()) fault("value() read from a failed ");
        return std::get<0>(v_);
    }
    const E& error() const {
        if (ok()) fault("error() read from a successful ");
        return std::get<1>(v_);
    }

private:
    [[noreturn]] static void fault(const char* lead) {
        throw BadPlatformResultAccess(std::string(lead) + noun.text + " result");
    }
    std::variant<T, E> v_;
};

}  // namespace kivoro
