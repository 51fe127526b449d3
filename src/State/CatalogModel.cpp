#include "State/CatalogModel.h"

#include "Platform/ModelFiles.h"
#include "Support/JsonRecord.h"

#include <QStringList>

namespace {

using Json = nlohmann::json;

std::optional<QString> optionalString(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    return JsonRecord::asString(*found, key);
}

int smallInteger(const Json& object, const char* key) {
    const qint64 value = JsonRecord::integer(object, key);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        throw JsonRecord::DecodeError(std::string(key) + " out of range");
    return static_cast<int>(value);
}

CatalogModel row(const char* id, const char* displayName, const char* detail, qint64 sizeMB, int speed,
                 int accuracy, std::optional<QString> variant, std::optional<QString> engineType,
                 std::optional<QString> blurb, ModelKind kind = ModelKind::voice) {
    CatalogModel model;
    model.id = QString::fromUtf8(id);
    model.kind = kind;
    model.displayName = QString::fromUtf8(displayName);
    model.detail = QString::fromUtf8(detail);
    model.sizeMB = sizeMB;
    model.speed = speed;
    model.accuracy = accuracy;
    model.repo = QString::fromLatin1(defaultModelRepository);
    model.variant = std::move(variant);
    model.engineType = std::move(engineType);
    model.blurb = std::move(blurb);
    return model;
}

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

} // namespace

std::optional<ModelRef> CatalogModel::ref() const {
    if (engineType == QLatin1String("cohere"))
        return ModelRef::cohere();
    if (engineType == QLatin1String("parakeet-v2"))
        return ModelRef::parakeet(ParakeetVersion::v2);
    if (engineType == QLatin1String("parakeet-v3"))
        return ModelRef::parakeet(ParakeetVersion::v3);
    if (localPath)
        return ModelRef::localFolder(localPath->toStdString());
    if (variant)
        return ModelRef::huggingFace(repo, *variant);
    return std::nullopt;
}

std::optional<ParakeetVersion> CatalogModel::parakeetVersion() const {
    if (engineType == QLatin1String("parakeet-v2"))
        return ParakeetVersion::v2;
    if (engineType == QLatin1String("parakeet-v3"))
        return ParakeetVersion::v3;
    return std::nullopt;
}

CatalogModel CatalogModel::fromJson(const Json& object) {
    if (!object.is_object())
        throw JsonRecord::DecodeError("catalogue row is not an object");
    CatalogModel model;
    model.id = JsonRecord::string(object, "id");
    const std::optional<ModelKind> kind = modelKindFromRaw(JsonRecord::string(object, "kind"));
    if (!kind)
        throw JsonRecord::DecodeError("unknown kind");
    model.kind = *kind;
    model.displayName = JsonRecord::string(object, "displayName");
    model.detail = JsonRecord::string(object, "detail");
    model.sizeMB = JsonRecord::integer(object, "sizeMB");
    model.speed = smallInteger(object, "speed");
    model.accuracy = smallInteger(object, "accuracy");
    model.repo = JsonRecord::string(object, "repo");
    model.variant = optionalString(object, "variant");
    model.localPath = optionalString(object, "localPath");
    model.isCustom = JsonRecord::boolean(object, "isCustom");
    model.engineType = optionalString(object, "engineType");
    model.blurb = optionalString(object, "blurb");
    return model;
}

Json CatalogModel::toJson() const {
    Json object = Json::object();
    object["id"] = JsonRecord::toJson(id);
    object["kind"] = JsonRecord::toJson(rawValue(kind));
    object["displayName"] = JsonRecord::toJson(displayName);
    object["detail"] = JsonRecord::toJson(detail);
    object["sizeMB"] = sizeMB;
    object["speed"] = speed;
    object["accuracy"] = accuracy;
    object["repo"] = JsonRecord::toJson(repo);
    object["isCustom"] = isCustom;
    if (variant)
        object["variant"] = JsonRecord::toJson(*variant);
    if (localPath)
        object["localPath"] = JsonRecord::toJson(*localPath);
    if (engineType)
        object["engineType"] = JsonRecord::toJson(*engineType);
    if (blurb)
        object["blurb"] = JsonRecord::toJson(*blurb);
    return object;
}

std::optional<std::vector<CatalogModel>> decodeCatalogModels(QByteArrayView bytes) {
    const std::optional<Json> parsed = JsonRecord::parse(bytes);
    if (!parsed || !parsed->is_array())
        return std::nullopt;
    std::vector<CatalogModel> rows;
    try {
        for (const Json& element : *parsed)
            rows.push_back(CatalogModel::fromJson(element));
    } catch (const JsonRecord::DecodeError&) {
        return std::nullopt;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    return rows;
}

QString normalizeHFRepo(const QString& text) {
    QString trimmed = text.trimmed();
    const QString lowered = trimmed.toLower();
    const QString withScheme = QStringLiteral("https://%1/").arg(QLatin1String(hubHostName));
    const QString withoutScheme = QStringLiteral("%1/").arg(QLatin1String(hubHostName));
    for (const QString& prefix : {withScheme, withoutScheme}) {
        if (lowered.startsWith(prefix)) {
            trimmed = trimmed.mid(prefix.size());
            break;
        }
    }
    const QStringList pieces = trimmed.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.size() < 2)
        return trimmed;
    return pieces[0] + QLatin1Char('/') + pieces[1];
}

bool isSafePathComponent(const QString& name) {
    return ModelFiles::isSafeName(name);
}

namespace BuiltinModels {

std::vector<CatalogModel> voiceModels() {
    return {
        row("parakeet-v3", "Parakeet V3", "Best all-round · 25 languages · 6.3% avg WER", 2509, 10, 9,
            std::nullopt, QStringLiteral("parakeet-v3"),
            text("NVIDIA Parakeet V3. The default: near-instant on this computer, works out which of its 25 "
                 "European languages you are speaking, and sits within a point of the most accurate model "
                 "here. No Hebrew, Arabic or East Asian languages — Hebrew needs Whisper; Arabic, Japanese, "
                 "Chinese and Korean need Whisper or Cohere Transcribe.")),
        row("parakeet-v2", "Parakeet V2", "English only · sharper than V3 · 6.1% avg WER", 2472, 10, 9,
            std::nullopt, QStringLiteral("parakeet-v2"),
            text("NVIDIA Parakeet V2. The English-only sibling of V3: a fraction more accurate on English, "
                 "the "
                 "same speed, and nothing else.")),
        row("cohere-transcribe", "Cohere Transcribe", "Most accurate · 14 languages · 5.4% avg WER", 4140, 4,
            10, std::nullopt, QStringLiteral("cohere"),
            text("Cohere Transcribe. The most accurate model here, in 14 languages: English, French, German, "
                 "Spanish, Italian, Portuguese, Dutch, Polish, Greek, Arabic, Japanese, Chinese, Korean and "
                 "Vietnamese. It transcribes the language the mode names — there is no auto-detect — and a "
                 "take costs a couple of seconds.")),
        row("small", "Whisper Small", "Light Whisper · 99 languages · ~8% avg WER", 970, 7, 6,
            QStringLiteral("openai_whisper-small"), std::nullopt,
            text(
                "OpenAI Whisper Small. The lightest way to dictate in any of Whisper’s 99 languages, Hebrew "
                "included, with auto-detect and translate-to-English. Noticeably less accurate than the rest "
                "of the list.")),
        row("large-v3-turbo", "Whisper Large Turbo", "Fast Whisper · 99 languages · 7.8% avg WER", 1600, 6, 8,
            QStringLiteral("openai_whisper-large-v3-v20240930_turbo"), std::nullopt,
            text("OpenAI Whisper Large V3 Turbo. Whisper’s 99 languages, Hebrew included, auto-detect and "
                 "translate-to-English, with the decoder trimmed for speed. The best choice here for "
                 "Hebrew.")),
        row("large-v3", "Whisper Large", "Full Whisper · 99 languages · 7.4% avg WER", 3100, 3, 8,
            QStringLiteral("openai_whisper-large-v3-v20240930"), std::nullopt,
            text("OpenAI Whisper Large V3. The full model: 99 languages, auto-detect, translate-to-English, "
                 "and "
                 "the most thorough of the Whisper family — for a 3 GB download and the slowest takes.")),
    };
}

std::vector<CatalogModel> speechModels() {
    return {row("kokoro", "Kokoro", "Read-aloud voice · English · 82M", 328, 0, 0, std::nullopt,
                QStringLiteral("kokoro"), std::nullopt, ModelKind::speech)};
}

std::vector<CatalogModel> retiredVoiceModels() {
    const char* retired = "Retired — Parakeet is faster and more accurate";
    return {
        row("tiny", "Whisper Tiny", retired, 150, 9, 3, QStringLiteral("openai_whisper-tiny"), std::nullopt,
            std::nullopt),
        row("base", "Whisper Base", retired, 290, 8, 4, QStringLiteral("openai_whisper-base"), std::nullopt,
            std::nullopt),
    };
}

} // namespace BuiltinModels
