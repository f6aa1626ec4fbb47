#pragma once
// The one error value of the system and the result type every operation returns.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vuo {

enum class ErrorKind : std::uint8_t { invalid, unauthorized, forbidden, not_found, conflict, quota, unavailable, internal };

struct Error {
    ErrorKind kind = ErrorKind::internal;
    std::string message;
};

int http_status(ErrorKind kind);
const char* error_code(ErrorKind kind);
int exit_code(ErrorKind kind);

inline Error make_error(ErrorKind kind, std::string message) { return Error{kind, std::move(message)}; }
inline Error invalid(std::string m) { return {ErrorKind::invalid, std::move(m)}; }
inline Error unauthorized(std::string m) { return {ErrorKind::unauthorized, std::move(m)}; }
inline Error forbidden(std::string m) { return {ErrorKind::forbidden, std::move(m)}; }
inline Error not_found(std::string m) { return {ErrorKind::not_found, std::move(m)}; }
inline Error conflict(std::string m) { return {ErrorKind::conflict, std::move(m)}; }
inline Error quota(std::string m) { return {ErrorKind::quota, std::move(m)}; }
inline Error unavailable(std::string m) { return {ErrorKind::unavailable, std::move(m)}; }

// Prints "internal error: <detail>" on standard error; the caller only ever sees "internal error".
Error internal_error(std::string_view detail);
// The same for a failed file or folder operation (`what` names it, `errnum` is the errno value) and for a
// failure inside the HTTP client library.
Error io_error(std::string_view what, int errnum);
Error http_error(std::string_view detail);

// A value or an Error. Result<void> carries no value.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, T> &&
                                                !std::is_same_v<std::decay_t<U>, Error> &&
                                                !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::move(error)), failed_(true) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return err_; }
    Error&& error() && { return std::move(err_); }

private:
    Error err_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace vuo
