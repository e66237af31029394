/*
 * Lets a function return either a plain value or err(text), since both constructors convert
 * implicitly. Callers test ok() or the bool conversion first, then read value() on success or
 * error() on failure.
 */
#pragma once
// A value or one human-readable error text. Every fallible operation of the
// backend answers one of these; the text travels unchanged to the interface.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvorix {

struct Error {
    std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // Moves the value out of an expiring Result, as in std::move(r).value(); a non-const lvalue
    // gets the overload that returns a reference.
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Calling this on a success throws std::bad_variant_access, as value() does on a failure.
    const std::string& error() const { return std::get<1>(v_).text; }

private:
    std::variant<T, Error> v_;
};

// Success carries no data here, so error() can be read at any time and is empty after success.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : error_(std::move(e.text)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace halvorix
