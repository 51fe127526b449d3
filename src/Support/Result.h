#pragma once

#include "Support/CorvalenError.h"

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

// A value or the error that kept it from being made. Functions that can fail for a reason the
// user should hear return this instead of a bool plus a log line.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(CorvalenError error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(m_state);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(m_state);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(m_state));
    }
    const CorvalenError& error() const {
        assert(!ok());
        return std::get<1>(m_state);
    }

private:
    std::variant<T, CorvalenError> m_state;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(CorvalenError error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    const CorvalenError& error() const {
        assert(!ok());
        return *m_error;
    }

private:
    std::optional<CorvalenError> m_error;
};
