#include "Persistence/Mode.h"
#include "Support/JsonRecord.h"

#include <gtest/gtest.h>

using JsonRecord::Json;

namespace {

std::vector<std::string> keysOf(const Json& j) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items())
        keys.push_back(k);
    return keys;
}

std::optional<Mode> decode(const Json& j) {
    return JsonRecord::decode<Mode>(QByteArray::fromStdString(j.dump()));
}

} // namespace

TEST(ModeTest, BuiltInModesEncodeTheirKeysInSortedOrder) {
    const std::vector<std::string> defaultKeys = {"activationApps",
                                                  "activationSites",
                                                  "autocapitalizeInsert",
                                                  "contextFromActiveApplication",
                                                  "contextFromClipboard",
                                                  "contextFromSelection",
                                                  "contextTemplate",
                                                  "description",
                                                  "diarize",
                                                  "iconName",
                                                  "key",
                                                  "language",
                                                  "languageModelID",
                                                  "literalPunctuation",
                                                  "name",
                                                  "prompt",
                                                  "promptExamples",
                                                  "realtimeOutput",
                                                  "script",
                                                  "scriptEnabled",
                                                  "translateToEnglish",
                                                  "type",
                                                  "useSystemAudio",
                                                  "version",
                                                  "voiceModelID"};
    EXPECT_EQ(keysOf(Mode::defaultVoice().toJson()), defaultKeys);

    const std::vector<std::string> cleanupKeys = keysOf(Mode::cleanUp().toJson());
    ASSERT_EQ(cleanupKeys.size(), 26u);
    const auto at = std::find(cleanupKeys.begin(), cleanupKeys.end(), "removeFillerWords");
    ASSERT_NE(at, cleanupKeys.end());
    EXPECT_EQ(*(at - 1), "realtimeOutput");
    EXPECT_EQ(*(at + 1), "script");
}

TEST(ModeTest, BuiltInValues) {
    const Mode& d = Mode::defaultVoice();
    EXPECT_EQ(d.key, QStringLiteral("default"));
    EXPECT_EQ(d.name, QStringLiteral("Voice to Text"));
    EXPECT_EQ(d.iconName, QStringLiteral("mic"));
    EXPECT_EQ(d.voiceModelID, QStringLiteral("parakeet-v3"));
    EXPECT_EQ(d.type, QStringLiteral("voice"));
    EXPECT_TRUE(d.autocapitalizeInsert);
    EXPECT_EQ(d.version, 1);
    EXPECT_FALSE(d.removeFillerWords.has_value());
    EXPECT_EQ(d.contextTemplate.size(), 68);

    const Mode& c = Mode::cleanUp();
    EXPECT_EQ(c.key, QStringLiteral("cleanup"));
    EXPECT_EQ(c.name, QStringLiteral("Clean Up"));
    EXPECT_EQ(c.languageModelID, QStringLiteral("apple-intelligence"));
    EXPECT_EQ(c.description, QStringLiteral("Removes filler words and tidies punctuation."));
    EXPECT_EQ(c.iconName, QStringLiteral("wand.and.stars"));
    EXPECT_EQ(c.removeFillerWords, true);
    EXPECT_EQ(c.prompt.size(), 296);
    EXPECT_EQ(c.prompt.count(QLatin1Char('"')), 4);
    EXPECT_EQ(c.prompt.count(QChar(0x2014)), 1);
}

TEST(ModeTest, RoundTripKeepsEveryFieldIncludingUnicode) {
    Mode m = Mode::cleanUp();
    m.key = QStringLiteral("mode-1700000000");
    m.name = QStringLiteral("Émoji 😀 / slash");
    m.activationApps = {QStringLiteral("org.kde.kate")};
    m.promptExamples = {QStringLiteral("one"), QStringLiteral("two")};
    m.version = 7;
    m.filterProfanity = false;
    const auto back = JsonRecord::decode<Mode>(JsonRecord::encodePretty(m.toJson()).value());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

TEST(ModeTest, DecodingRules) {
    const Json base = Mode::defaultVoice().toJson();
    auto without = [&](const char* key) {
        Json j = base;
        j.erase(key);
        return j;
    };
    auto with = [&](const char* key, Json value) {
        Json j = base;
        j[key] = std::move(value);
        return j;
    };
    struct Case {
        const char* name;
        Json json;
        bool readable;
    };
    const Case cases[] = {
        {"as written", base, true},
        {"older file without literalPunctuation", without("literalPunctuation"), false},
        {"removeFillerWords null", with("removeFillerWords", nullptr), true},
        {"removeFillerWords a string", with("removeFillerWords", "yes"), false},
        {"version with a fraction", with("version", 1.5), false},
        {"version as a whole float", with("version", 2.0), true},
        {"name null", with("name", nullptr), false},
        {"activationApps holding a number", with("activationApps", Json::array({"a", 1})), false},
        {"unknown key", with("somethingNew", 1), true},
        {"not an object", Json::array(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode(c.json).has_value(), c.readable) << c.name;

    const auto nullSwitch = decode(with("removeFillerWords", nullptr));
    EXPECT_FALSE(nullSwitch->removeFillerWords.has_value());
    EXPECT_FALSE(nullSwitch->toJson().contains("removeFillerWords")) << "written back without the key";
}

TEST(ModeTest, EqualityTellsAbsentFromFalse) {
    Mode a = Mode::defaultVoice(), b = Mode::defaultVoice();
    EXPECT_EQ(a, b);
    b.filterProfanity = false;
    EXPECT_NE(a, b);
}

TEST(ModeTest, OnlySafeKeysCanNameAFile) {
    for (const char* key : {"default", "mode-1700000000", "my mode", "a.b"})
        EXPECT_TRUE(Mode::isSafeKey(QString::fromUtf8(key))) << key;
    for (const char* key : {"", "../settings/settings", "a/b", "a\\b", "..", ".hidden", "x..y"})
        EXPECT_FALSE(Mode::isSafeKey(QString::fromUtf8(key))) << key;
}
