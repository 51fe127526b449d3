#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

// How much room the volume of a folder has for new files. An interface so that tests can tell
// the catalogue any amount.
class VolumeSpace {
public:
    virtual ~VolumeSpace() = default;
    // Bytes available to this user on the volume holding the folder, or its nearest existing
    // parent when the folder does not exist yet; nothing when the volume cannot be asked.
    virtual std::optional<std::int64_t> availableBytes(const std::filesystem::path& folder) const = 0;
};

// The real volume, through QStorageInfo (statvfs: f_bavail × f_frsize).
class StorageVolumeSpace final : public VolumeSpace {
public:
    std::optional<std::int64_t> availableBytes(const std::filesystem::path& folder) const override;
};
