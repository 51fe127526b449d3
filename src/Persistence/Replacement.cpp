#include "Persistence/Replacement.h"

#include "Support/JsonRecord.h"

#include <QUuid>

Replacement Replacement::make(const QString& original, const QString& with) {
    return Replacement{QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), original, with};
}

Replacement Replacement::fromJson(const nlohmann::json& json) {
    using namespace JsonRecord;
    const nlohmann::json& o = asObject(json, "replacement");
    return Replacement{string(o, "id"), string(o, "original"), string(o, "with")};
}

nlohmann::json Replacement::toJson() const {
    using JsonRecord::toJson;
    return nlohmann::json{{"id", toJson(id)}, {"original", toJson(original)}, {"with", toJson(with)}};
}
