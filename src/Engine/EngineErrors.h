#pragma once

#include "Support/CorvalenError.h"

#include <string>

// The errors the engines raise themselves; the runtimes' and the file system's pass through.
namespace EngineErrors {

inline CorvalenError whisperNotLoaded() {
    return {2, "Speech model not loaded yet."};
}
inline CorvalenError folderNotFound(const std::string& path) {
    return {3, "Model folder not found: " + path};
}
inline CorvalenError parakeetNotLoaded() {
    return {4, "Parakeet model not loaded yet."};
}
inline CorvalenError cohereNotLoaded() {
    return {4, "Cohere Transcribe model not loaded yet."};
}
inline CorvalenError wrongFamily() {
    return {5, "Parakeet and Cohere models are handled by their own engines."};
}
inline CorvalenError cohereNotDownloaded() {
    return {6, "Cohere Transcribe isn’t downloaded — install it under Models."};
}
inline CorvalenError needsMacOS15() {
    return {7, "Cohere Transcribe needs Linux 15 or later."};
}

} // namespace EngineErrors
