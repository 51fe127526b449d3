#pragma once

#include <stdexcept>

// Thrown inside the speech library when a model file or an input cannot be used. The message is a
// complete sentence; the public entry points turn it into a CorvalenError.
class SpeechError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
