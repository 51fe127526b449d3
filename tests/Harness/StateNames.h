#pragma once

#include "State/DictationState.h"

// The name of a take's state as the code spells it, for failure messages and reports.
inline const char* kindName(DictationState::Kind kind) {
    using Kind = DictationState::Kind;
    switch (kind) {
    case Kind::loadingModel:
        return "loadingModel";
    case Kind::recording:
        return "recording";
    case Kind::error:
        return "error";
    case Kind::idle:
        return "idle";
    case Kind::transcribing:
        return "transcribing";
    case Kind::postProcessing:
        return "postProcessing";
    case Kind::pasted:
        return "pasted";
    case Kind::noSpeech:
        return "noSpeech";
    }
    return "?";
}
