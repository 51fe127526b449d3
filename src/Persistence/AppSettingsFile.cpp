#include "Persistence/AppSettingsFile.h"

#include "Support/JsonRecord.h"

AppSettingsFile AppSettingsFile::fromJson(const nlohmann::json& json) {
    using namespace JsonRecord;
    AppSettingsFile record;
    record.favoriteModelIDs = stringList(json, "favoriteModelIDs");
    record.modeKeys = stringList(json, "modeKeys");
    record.replacements.clear();
    for (const nlohmann::json& element : array(json, "replacements"))
        record.replacements.append(Replacement::fromJson(element));
    record.vocabulary = stringList(json, "vocabulary");
    return record;
}

nlohmann::json AppSettingsFile::toJson() const {
    using JsonRecord::toJson;
    nlohmann::json list = nlohmann::json::array();
    for (const Replacement& r : replacements)
        list.push_back(r.toJson());
    return nlohmann::json{{"favoriteModelIDs", toJson(favoriteModelIDs)},
                          {"modeKeys", toJson(modeKeys)},
                          {"replacements", std::move(list)},
                          {"vocabulary", toJson(vocabulary)}};
}
