#pragma once

#include "Support/Result.h"

#include <filesystem>
#include <string_view>

// Replaces a file atomically: the bytes go to a temporary file in the same folder, are flushed to
// disk, and the temporary file is renamed over the target. A reader in another process sees
// either the old content or the new, never a half-written file. Safe from any thread.
namespace AtomicFile {

Result<void> write(const std::filesystem::path& target, std::string_view bytes);

} // namespace AtomicFile
