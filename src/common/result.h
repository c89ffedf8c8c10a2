#pragma once
// A value or an error, in the manner of std::expected (which g++ 12 lacks).
//
//   Result<int, std::string> parse(...);
//   auto r = parse(text);
//   if (!r) return Err(r.error());
//   use(*r);
//
// TRY(expr) propagates the error of a Result-returning expression and yields
// its value otherwise (a GNU statement expression, as g++ and clang accept).

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace scribolant {

template <typename E>
struct Err {
    E value;
    explicit Err(E e) : value(std::move(e)) {}
};
template <typename E>
Err(E) -> Err<E>;

// Err("text") would deduce a char array; keep the text as a string instead.
inline Err<std::string> Err_text(std::string s) { return Err<std::string>(std::move(s)); }

template <typename T, typename E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(T value) : m_data(std::in_place_index<0>, std::move(value)) {}
    template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                      !std::is_same_v<std::decay_t<U>, Result> &&
                                                      !std::is_same_v<std::decay_t<U>, T>>>
    Result(U&& value) : m_data(std::in_place_index<0>, T(std::forward<U>(value))) {}
    template <typename G>
    Result(Err<G> err) : m_data(std::in_place_index<1>, E(std::move(err.value))) {}

    bool has_value() const { return m_data.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(m_data); }
    const T& value() const& { assert(has_value()); return std::get<0>(m_data); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(m_data)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return std::get<1>(m_data); }
    const E& error() const& { assert(!has_value()); return std::get<1>(m_data); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(m_data)); }

    template <typename U>
    T value_or(U&& fallback) const& { return has_value() ? value() : T(std::forward<U>(fallback)); }

private:
    std::variant<T, E> m_data;
};

// Result of an operation that yields nothing on success.
struct Ok {};

template <typename E>
using Status = Result<Ok, E>;

} // namespace scribolant

#define TRY(expr)                                                   \
    ({                                                              \
        auto _try_result = (expr);                                  \
        if (!_try_result) return ::scribolant::Err(std::move(_try_result).error()); \
        std::move(_try_result).value();                             \
    })
