#include "Persistence/RecordingMeta.h"
#include "Support/JsonRecord.h"

#include <gtest/gtest.h>

using JsonRecord::Json;

namespace {

RecordingMeta sampleMeta() {
    RecordingMeta m;
    m.appVersion = QStringLiteral("0.1.0");
    m.datetime = QStringLiteral("2026-12-12T09:30:00");
    m.duration = 4210;
    m.languageSelected = QStringLiteral("de");
    m.modeName = QStringLiteral("Voice to Text");
    m.modelKey = QStringLiteral("parakeet-tdt-0.6b-v3");
    m.modelName = QStringLiteral("parakeet-v3");
    m.processingTime = 380;
    m.rawResult = QStringLiteral("um hello world");
    m.result = QStringLiteral("Hello world");
    m.recordingDevice = QStringLiteral("USB Mic · usb");
    m.segments = {{1.25, 0.0, QStringLiteral("hello")}, {2.5, 1.25, QStringLiteral("world")}};
    m.promptContext.modeContext.language = QStringLiteral("de");
    m.promptContext.userContext.insert(QStringLiteral("k"), QStringLiteral("v"));
    return m;
}

std::optional<RecordingMeta> decode(const Json& j) {
    return JsonRecord::decode<RecordingMeta>(QByteArray::fromStdString(j.dump()));
}

} // namespace

TEST(RecordingMetaTest, RoundTripsFieldByField) {
    for (const RecordingMeta& m : {RecordingMeta{}, sampleMeta()}) {
        const auto back = JsonRecord::decode<RecordingMeta>(JsonRecord::encodePretty(m.toJson()).value());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, m);
    }
}

TEST(RecordingMetaTest, FirstVersionWritesEveryKeyWithDefaults) {
    const Json j = RecordingMeta{}.toJson();
    EXPECT_EQ(j.size(), 22u);
    EXPECT_EQ(j["promptContext"],
              (Json{{"applicationContext", {{"name", ""}, {"nouns", Json::array()}}},
                    {"modeContext", {{"examples", Json::array()}, {"language", "en"}, {"type", "custom"}}},
                    {"systemContext", {{"language", "en"}, {"time", ""}}},
                    {"userContext", Json::object()}}));
    EXPECT_EQ(j["segments"], Json::array());
    EXPECT_EQ(j["speakers"], Json::array());
    EXPECT_EQ(j["processingTime"], 0);
    EXPECT_EQ(j["rawResult"], "");
    EXPECT_FALSE(j["realtimeEnabled"].get<bool>());
}

TEST(RecordingMetaTest, IntegersAreWrittenWithoutAFraction) {
    const std::string text = JsonRecord::encodePretty(sampleMeta().toJson()).value().toStdString();
    EXPECT_NE(text.find("\"duration\": 4210,"), std::string::npos);
    EXPECT_NE(text.find("\"processingTime\": 380,"), std::string::npos);
    EXPECT_NE(text.find("\"end\": 1.25,"), std::string::npos);
}

TEST(RecordingMetaTest, EverySingleKeyIsRequired) {
    const Json full = sampleMeta().toJson();
    for (const auto& [key, value] : full.items()) {
        Json j = full;
        j.erase(key);
        EXPECT_FALSE(decode(j)) << "without " << key;
    }
    for (const char* context : {"applicationContext", "modeContext", "systemContext"})
        for (const auto& [key, value] : full["promptContext"][context].items()) {
            Json j = full;
            j["promptContext"][context].erase(key);
            EXPECT_FALSE(decode(j)) << "without " << context << "." << key;
        }
    for (const char* key : {"end", "start", "text"}) {
        Json j = full;
        j["segments"][0].erase(key);
        EXPECT_FALSE(decode(j)) << "segment without " << key;
    }
}

TEST(RecordingMetaTest, WrongTypesAndExtraKeys) {
    const Json full = sampleMeta().toJson();
    auto with = [&](const Json::json_pointer& at, Json value) {
        Json j = full;
        j[at] = std::move(value);
        return j;
    };
    EXPECT_FALSE(decode(with("/duration"_json_pointer, 1234.5)));
    EXPECT_TRUE(decode(with("/duration"_json_pointer, 1234)));
    EXPECT_FALSE(decode(with("/duration"_json_pointer, "1234")));
    EXPECT_FALSE(decode(with("/result"_json_pointer, nullptr)));
    EXPECT_FALSE(decode(with("/promptContext/userContext/k"_json_pointer, 5)));
    EXPECT_FALSE(decode(with("/segments/0/start"_json_pointer, "0")));
    EXPECT_TRUE(decode(with("/segments/0/start"_json_pointer, 1))) << "an integer is a valid double";
    EXPECT_FALSE(decode(with("/speakers"_json_pointer, Json::array({1}))));

    const auto extra = decode(with("/somethingNew"_json_pointer, true));
    ASSERT_TRUE(extra);
    EXPECT_EQ(*extra, sampleMeta());
}
