#pragma once

#include "Support/CorvalenError.h"

// The error a cancelled operation ends with. Callers tell it apart by its code: a cancellation is
// never shown as a failure, logged or retried.
namespace CancelledError {

inline constexpr int code = 1;

inline CorvalenError make() {
    return CorvalenError{code, "Cancelled."};
}
inline bool matches(const CorvalenError& error) {
    return error.code == code;
}

} // namespace CancelledError
