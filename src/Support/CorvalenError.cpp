#include "Support/CorvalenError.h"

#include <cstring>

CorvalenError CorvalenError::fromErrno(int errnoValue, const std::string& what) {
    return CorvalenError{errnoValue, what + ": " + std::strerror(errnoValue)};
}
