#include "Platform/VolumeSpace.h"

#include <QStorageInfo>
#include <QString>

std::optional<std::int64_t> StorageVolumeSpace::availableBytes(const std::filesystem::path& folder) const {
    std::error_code error;
    std::filesystem::path existing = folder;
    while (!existing.empty() && !std::filesystem::exists(existing, error)) {
        if (existing == existing.parent_path())
            return std::nullopt;
        existing = existing.parent_path();
    }
    if (existing.empty())
        return std::nullopt;
    QStorageInfo storage(QString::fromStdString(existing.string()));
    if (!storage.isValid() || !storage.isReady())
        return std::nullopt;
    const qint64 available = storage.bytesAvailable();
    if (available < 0)
        return std::nullopt;
    return available;
}
