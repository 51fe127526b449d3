#include "Persistence/RecordingMeta.h"

#include "Support/JsonRecord.h"

using nlohmann::json;

namespace {

RecordingMeta::Segment segmentFromJson(const json& value) {
    using namespace JsonRecord;
    const json& o = asObject(value, "segment");
    return {number(o, "end"), number(o, "start"), string(o, "text")};
}

RecordingMeta::PromptContext promptContextFromJson(const json& o) {
    using namespace JsonRecord;
    RecordingMeta::PromptContext c;
    const json& app = object(o, "applicationContext");
    c.applicationContext = {string(app, "name"), stringList(app, "nouns")};
    const json& mode = object(o, "modeContext");
    c.modeContext = {stringList(mode, "examples"), string(mode, "language"), string(mode, "type")};
    const json& system = object(o, "systemContext");
    c.systemContext = {string(system, "language"), string(system, "time")};
    for (const auto& [k, v] : object(o, "userContext").items())
        c.userContext.insert(QString::fromStdString(k), asString(v, "userContext"));
    return c;
}

json promptContextToJson(const RecordingMeta::PromptContext& c) {
    using JsonRecord::toJson;
    json user = json::object();
    for (auto it = c.userContext.begin(); it != c.userContext.end(); ++it)
        user[it.key().toStdString()] = it.value().toStdString();
    return json{
        {"applicationContext",
         {{"name", toJson(c.applicationContext.name)}, {"nouns", toJson(c.applicationContext.nouns)}}},
        {"modeContext",
         {{"examples", toJson(c.modeContext.examples)},
          {"language", toJson(c.modeContext.language)},
          {"type", toJson(c.modeContext.type)}}},
        {"systemContext",
         {{"language", toJson(c.systemContext.language)}, {"time", toJson(c.systemContext.time)}}},
        {"userContext", std::move(user)},
    };
}

} // namespace

RecordingMeta RecordingMeta::fromJson(const json& value) {
    using namespace JsonRecord;
    const json& o = asObject(value, "meta");
    RecordingMeta m;
    m.appVersion = string(o, "appVersion");
    m.applicationContextEnabled = boolean(o, "applicationContextEnabled");
    m.datetime = string(o, "datetime");
    m.duration = integer(o, "duration");
    m.languageModelName = string(o, "languageModelName");
    m.languageSelected = string(o, "languageSelected");
    m.literalPunctuationEnabled = boolean(o, "literalPunctuationEnabled");
    m.modeName = string(o, "modeName");
    m.modelKey = string(o, "modelKey");
    m.modelName = string(o, "modelName");
    m.processingTime = integer(o, "processingTime");
    m.prompt = string(o, "prompt");
    m.promptContext = promptContextFromJson(object(o, "promptContext"));
    m.rawResult = string(o, "rawResult");
    m.realtimeEnabled = boolean(o, "realtimeEnabled");
    m.recordingDevice = string(o, "recordingDevice");
    m.result = string(o, "result");
    for (const json& s : array(o, "segments"))
        m.segments.append(segmentFromJson(s));
    m.separateSpeakersEnabled = boolean(o, "separateSpeakersEnabled");
    m.speakers = stringList(o, "speakers");
    m.systemAudioEnabled = boolean(o, "systemAudioEnabled");
    m.translationEnabled = boolean(o, "translationEnabled");
    return m;
}

json RecordingMeta::toJson() const {
    using JsonRecord::toJson;
    json list = json::array();
    for (const Segment& s : segments)
        list.push_back({{"end", s.end}, {"start", s.start}, {"text", toJson(s.text)}});
    return json{
        {"appVersion", toJson(appVersion)},
        {"applicationContextEnabled", applicationContextEnabled},
        {"datetime", toJson(datetime)},
        {"duration", duration},
        {"languageModelName", toJson(languageModelName)},
        {"languageSelected", toJson(languageSelected)},
        {"literalPunctuationEnabled", literalPunctuationEnabled},
        {"modeName", toJson(modeName)},
        {"modelKey", toJson(modelKey)},
        {"modelName", toJson(modelName)},
        {"processingTime", processingTime},
        {"prompt", toJson(prompt)},
        {"promptContext", promptContextToJson(promptContext)},
        {"rawResult", toJson(rawResult)},
        {"realtimeEnabled", realtimeEnabled},
        {"recordingDevice", toJson(recordingDevice)},
        {"result", toJson(result)},
        {"segments", std::move(list)},
        {"separateSpeakersEnabled", separateSpeakersEnabled},
        {"speakers", toJson(speakers)},
        {"systemAudioEnabled", systemAudioEnabled},
        {"translationEnabled", translationEnabled},
    };
}
