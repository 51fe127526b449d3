#include "State/CatalogModel.h"
#include "Harness/TestEnvironment.h"
#include "Support/JsonRecord.h"

namespace {

using Json = nlohmann::json;

TEST(NormalizeHFRepo, TurnsIdsAndAddressesIntoOwnerAndName) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"  Owner/Model \t\n", "Owner/Model"},
        {"https://huggingface.co/owner/model/tree/main", "owner/model"},
        {"HTTPS://HuggingFace.CO/owner/model", "owner/model"},
        {"huggingface.co/owner/model", "owner/model"},
        {"owner//model", "owner/model"},
        {"no-slash", "no-slash"},
        {"https://huggingface.co/only", "only"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalizeHFRepo(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
}

TEST(IsSafePathComponent, RefusesWhatCouldLeaveTheFolder) {
    struct Case {
        const char* name;
        bool safe;
    } cases[] = {{"openai_whisper-small", true},
                 {"", false},
                 {".hidden", false},
                 {"a/b", false},
                 {"a\\b", false},
                 {"a..b", false},
                 {"..", false},
                 {"v1.0", true}};
    for (const Case& c : cases)
        EXPECT_EQ(isSafePathComponent(QString::fromUtf8(c.name)), c.safe) << c.name;
}

CatalogModel row(std::optional<QString> engineType, std::optional<QString> variant,
                 std::optional<QString> localPath) {
    CatalogModel model;
    model.id = QStringLiteral("x");
    model.repo = QStringLiteral("owner/name");
    model.engineType = std::move(engineType);
    model.variant = std::move(variant);
    model.localPath = std::move(localPath);
    return model;
}

TEST(CatalogModel, RefFollowsEngineTagThenLocalPathThenVariant) {
    const QString variant = QStringLiteral("v");
    const QString path = QStringLiteral("/models/mine");
    struct Case {
        const char* name;
        CatalogModel model;
        std::optional<ModelRef> expected;
    } cases[] = {
        {"kokoro has none", row(QStringLiteral("kokoro"), std::nullopt, std::nullopt), std::nullopt},
        {"cohere whatever else", row(QStringLiteral("cohere"), variant, path), ModelRef::cohere()},
        {"parakeet-v2", row(QStringLiteral("parakeet-v2"), std::nullopt, std::nullopt),
         ModelRef::parakeet(ParakeetVersion::v2)},
        {"local beats variant", row(std::nullopt, variant, path), ModelRef::localFolder("/models/mine")},
        {"variant", row(std::nullopt, variant, std::nullopt),
         ModelRef::huggingFace(QStringLiteral("owner/name"), variant)},
        {"unknown tag falls through", row(QStringLiteral("other"), variant, std::nullopt),
         ModelRef::huggingFace(QStringLiteral("owner/name"), variant)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.model.ref(), c.expected) << c.name;
    EXPECT_EQ(row(QStringLiteral("parakeet-v3"), {}, {}).parakeetVersion(), ParakeetVersion::v3);
    EXPECT_EQ(row(QStringLiteral("cohere"), {}, {}).parakeetVersion(), std::nullopt);
}

TEST(CatalogModel, JsonWritesOptionalMembersOnlyWithValues) {
    CatalogModel model = BuiltinModels::voiceModels()[3]; // "small"
    model.variant.reset();
    model.blurb.reset();
    const Json json = model.toJson();
    EXPECT_EQ(json.size(), 9u);
    EXPECT_FALSE(json.contains("variant"));

    const CatalogModel full = BuiltinModels::voiceModels()[0];
    const std::optional<std::vector<CatalogModel>> back =
        decodeCatalogModels(JsonRecord::encodePretty(Json::array({full.toJson()})).value());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->front(), full);
}

TEST(CatalogModel, DecodingIsStrict) {
    const Json good = {{"id", "custom-a"}, {"kind", "voice"},   {"displayName", "A"}, {"detail", "d"},
                       {"sizeMB", 12},     {"speed", 0},        {"accuracy", 0},      {"repo", "o/r"},
                       {"isCustom", true}, {"variant", nullptr}};
    ASSERT_TRUE(decodeCatalogModels(Json::array({good}).dump()));
    EXPECT_EQ(decodeCatalogModels(Json::array({good}).dump())->front().variant, std::nullopt)
        << "null reads as no value";

    struct Case {
        const char* name;
        const char* key;
        bool remove;
        Json value;
    } cases[] = {
        {"missing id", "id", true, {}},
        {"null repo", "repo", false, nullptr},
        {"unknown kind", "kind", false, "music"},
        {"fractional size", "sizeMB", false, 1.5},
        {"size as text", "sizeMB", false, "12"},
        {"isCustom as number", "isCustom", false, 1},
        {"variant as number", "variant", false, 3},
    };
    for (const Case& c : cases) {
        Json broken = good;
        if (c.remove)
            broken.erase(c.key);
        else
            broken[c.key] = c.value;
        EXPECT_FALSE(decodeCatalogModels(Json::array({good, broken}).dump())) << c.name;
    }
    EXPECT_FALSE(decodeCatalogModels("{}"));
}

TEST(BuiltinModels, RowsKeepTheirIdsSizesAndEngineTags) {
    const std::vector<CatalogModel> voices = BuiltinModels::voiceModels();
    QStringList ids;
    for (const CatalogModel& model : voices) {
        ids << model.id;
        EXPECT_EQ(model.repo, QLatin1String(defaultModelRepository));
        EXPECT_FALSE(model.isCustom);
    }
    EXPECT_EQ(ids, QStringList({QStringLiteral("parakeet-v3"), QStringLiteral("parakeet-v2"),
                                QStringLiteral("cohere-transcribe"), QStringLiteral("small"),
                                QStringLiteral("large-v3-turbo"), QStringLiteral("large-v3")}));
    EXPECT_EQ(voices[0].sizeMB, 2509);
    EXPECT_EQ(voices[2].ref(), ModelRef::cohere());
    EXPECT_FALSE(voices[2].blurb->contains(QLatin1String("macOS")));
    EXPECT_EQ(BuiltinModels::speechModels()[0].ref(), std::nullopt);
}

} // namespace
