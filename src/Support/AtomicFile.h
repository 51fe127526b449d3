#pragma once

#include "Support/Result.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

// Replaces a file atomically: the bytes go to a temporary file in the same folder, are flushed to
// disk, and the temporary file is renamed over the target. A reader in another process sees
// either the old content or the new, never a half-written file. Safe from any thread.
namespace AtomicFile {

// With a mode, the new file gets exactly that mode before it takes the target's place (to keep a
// replaced file's permissions); without one, the user's umask applies as for any file they save.
Result<void> write(const std::filesystem::path& target, std::string_view bytes,
                   std::optional<mode_t> mode = std::nullopt);

} // namespace AtomicFile
