// Value or failure: the one form every fallible operation returns. A failure
// is a kind the caller may branch on and the finished sentence shown to the
// user; callers never search the sentence. Plain values, any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace kivoro::core {

// A failure of kind `Kind` (an enum of the operation's own); `message` is the
// whole sentence the user reads.
template <class Kind>
struct Failure {
    Kind kind{};
    std::string message;
    bool operator==(const Failure&) const = default;
};

// Reading the side a result does not hold: a fault in the caller, never a
// failure to show. Its text names which side was read.
struct BadResultAccess : std::logic_error {
    using std::logic_error::logic_error;
};

// `ok()` tells which; `value()` / `error()` read it. Reading the side it does
// not hold throws BadResultAccess. A result is never dropped unread: a caller
// that has nothing to do with a failure says so with `(void)` and a reason.
template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() {
        if (!ok()) throw BadResultAccess("value() read from a failed result");
        return std::get<0>(v_);
    }
    const T& value() const {
        if (!ok()) throw BadResultAccess("value() read from a failed result");
        return std::get<0>(v_);
    }
    const E& error() const {
        if (ok()) throw BadResultAccess("error() read from a successful result");
        return std::get<1>(v_);
    }

private:
    std::variant<T, E> v_;
};

// The kind of a failure no caller tells apart: only its sentence matters.
enum class NoKind { Failed };
template <class T>
using Outcome = Result<T, Failure<NoKind>>;
inline Failure<NoKind> failed(std::string message) { return {NoKind::Failed, std::move(message)}; }

// An operation that gives nothing but may fail; `done()` is its success.
using Done = Outcome<std::monostate>;
inline Done done() { return std::monostate{}; }

// The sentence of a failed `result`, none when it succeeded: for a record that
// keeps a failure as its text (a finished job).
template <class E>
std::optional<std::string> failure_text(const Result<std::monostate, E>& result) {
    if (result.ok()) return std::nullopt;
    return result.error().message;
}

}  // namespace kivoro::core
