#pragma once

#include <string>

// The one error type of the program: the domain "Corvalen", an integer code and the complete
// sentence the user sees. errno texts and other technical detail belong in the log, not here.
struct CorvalenError {
    static constexpr const char* domain = "Corvalen";

    int code = 0;
    std::string sentence;

    // An error from a failed file-system call, with the operation and path in the sentence.
    static CorvalenError fromErrno(int errnoValue, const std::string& what);

    bool operator==(const CorvalenError&) const = default;
};
