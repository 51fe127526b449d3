#include "Persistence/AppSettingsFile.h"
#include "Support/JsonRecord.h"

#include <gtest/gtest.h>

namespace {

std::optional<AppSettingsFile> decode(const std::string& text) {
    return JsonRecord::decode<AppSettingsFile>(QByteArray::fromStdString(text));
}

} // namespace

TEST(AppSettingsFileTest, NewRecordEncodesTheFourKeysInOrder) {
    EXPECT_EQ(JsonRecord::encodePretty(AppSettingsFile{}.toJson()).value().toStdString(),
              "{\n"
              "  \"favoriteModelIDs\": [],\n"
              "  \"modeKeys\": [\n"
              "    \"default\",\n"
              "    \"cleanup\"\n"
              "  ],\n"
              "  \"replacements\": [],\n"
              "  \"vocabulary\": []\n"
              "}");
}

TEST(AppSettingsFileTest, RoundTripsEveryList) {
    AppSettingsFile record;
    record.favoriteModelIDs = {QStringLiteral("small")};
    record.modeKeys = {QStringLiteral("cleanup"), QStringLiteral("mode-1700000000")};
    record.replacements = {Replacement::make(QStringLiteral("corvallen"), QStringLiteral("Corvalen")),
                           Replacement{QStringLiteral("id-2"), QString(), QStringLiteral("empty original")}};
    record.vocabulary = {QStringLiteral("Kubernetes"), QStringLiteral("Zoë")};
    const auto back = decode(JsonRecord::encodePretty(record.toJson()).value().toStdString());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, record);
    EXPECT_EQ(record.replacements[0].id.size(), 36);
}

TEST(AppSettingsFileTest, ReplacementsDifferingOnlyInIdAreDifferent) {
    const Replacement a = Replacement::make(QStringLiteral("x"), QStringLiteral("y"));
    const Replacement b = Replacement::make(QStringLiteral("x"), QStringLiteral("y"));
    EXPECT_NE(a.id, b.id);
    EXPECT_NE(a, b);
}

TEST(AppSettingsFileTest, DecodingRules) {
    const std::string lists = R"("modeKeys":[],"replacements":[],"vocabulary":[])";
    struct Case {
        const char* name;
        std::string json;
        bool readable;
    };
    const Case cases[] = {
        {"complete", R"({"favoriteModelIDs":[],)" + lists + "}", true},
        {"extra keys at both levels",
         R"({"favoriteModelIDs":[],"modeKeys":[],"vocabulary":[],"x":1,"replacements":[{"id":"1","original":"","with":"w","y":2}]})",
         true},
        {"favoriteModelIDs missing", "{" + lists + "}", false},
        {"vocabulary holds a number",
         R"({"favoriteModelIDs":[],"modeKeys":[],"replacements":[],"vocabulary":["a",1]})", false},
        {"list is null", R"({"favoriteModelIDs":null,)" + lists + "}", false},
        {"replacement without with",
         R"({"favoriteModelIDs":[],"modeKeys":[],"vocabulary":[],"replacements":[{"id":"1","original":"o"}]})",
         false},
        {"replacement is a string",
         R"({"favoriteModelIDs":[],"modeKeys":[],"vocabulary":[],"replacements":["o"]})", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode(c.json).has_value(), c.readable) << c.name;
}
