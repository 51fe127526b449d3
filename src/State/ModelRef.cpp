#include "State/ModelRef.h"

ModelRef ModelRef::huggingFace(QString repo, QString variant) {
    ModelRef ref;
    ref.kind = Case::huggingFace;
    ref.repo = std::move(repo);
    ref.variant = std::move(variant);
    return ref;
}

ModelRef ModelRef::localFolder(std::filesystem::path folder) {
    ModelRef ref;
    ref.kind = Case::localFolder;
    ref.folder = std::move(folder);
    return ref;
}

ModelRef ModelRef::parakeet(ParakeetVersion version) {
    ModelRef ref;
    ref.kind = Case::parakeet;
    ref.version = version;
    return ref;
}

ModelRef ModelRef::cohere() {
    return ModelRef{};
}

bool ModelRef::operator==(const ModelRef& other) const {
    if (kind != other.kind)
        return false;
    switch (kind) {
    case Case::huggingFace:
        return repo == other.repo && variant == other.variant;
    case Case::localFolder:
        return folder == other.folder;
    case Case::parakeet:
        return version == other.version;
    case Case::cohere:
        return true;
    }
    return false;
}

QString describe(const ModelRef& ref) {
    switch (ref.kind) {
    case ModelRef::Case::huggingFace:
        return QStringLiteral("huggingFace(%1, %2)").arg(ref.repo, ref.variant);
    case ModelRef::Case::localFolder:
        return QStringLiteral("localFolder(%1)").arg(QString::fromStdString(ref.folder.string()));
    case ModelRef::Case::parakeet:
        return QStringLiteral("parakeet(%1)").arg(rawValue(ref.version));
    case ModelRef::Case::cohere:
        return QStringLiteral("cohere");
    }
    return {};
}
