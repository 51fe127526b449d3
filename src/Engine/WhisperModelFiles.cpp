#include "Engine/WhisperModelFiles.h"

#include "Platform/ModelFiles.h"

#include <QStringList>

namespace WhisperModelFiles {

std::filesystem::path folder(const std::filesystem::path& downloadBase, const QString& repo,
                             const QString& variant) {
    std::filesystem::path result = downloadBase / "models";
    QStringList pieces = repo.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    pieces << variant;
    for (const QString& piece : pieces) {
        result /= ModelFiles::isSafeName(piece) ? piece.toStdString() : std::string("_");
    }
    return result;
}

bool isComplete(const std::filesystem::path& folder) {
    return ModelFiles::isCompleteWhisperFolder(folder);
}

} // namespace WhisperModelFiles
