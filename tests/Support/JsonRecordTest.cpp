#include "Support/JsonRecord.h"
#include "Harness/TestEnvironment.h"
#include "Support/AtomicFile.h"

#include <QUuid>
#include <cmath>
#include <gtest/gtest.h>
#include <sys/stat.h>

using JsonRecord::Json;

namespace {

// A record with one field of each kind the readers support.
struct Sample {
    QString text;
    bool flag = false;
    qint64 count = 0;
    double ratio = 0;
    QStringList words;
    std::optional<bool> maybe;

    static Sample fromJson(const Json& j) {
        using namespace JsonRecord;
        return {string(j, "text"),  boolean(j, "flag"),     integer(j, "count"),
                number(j, "ratio"), stringList(j, "words"), optionalBoolean(j, "maybe")};
    }
};

std::optional<Sample> decodeSample(const std::string& text) {
    return JsonRecord::decode<Sample>(QByteArray::fromStdString(text));
}

QByteArray pretty(const Json& j) {
    return JsonRecord::encodePretty(j).value();
}

} // namespace

TEST(JsonRecordDecode, AcceptsAWellFormedRecordAndIgnoresUnknownKeys) {
    const auto s = decodeSample(
        R"({"text":"a\/b","flag":true,"count":12,"ratio":0.5,"words":["x","y"],"maybe":false,"extra":{"z":1}})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text, QStringLiteral("a/b"));
    EXPECT_TRUE(s->flag);
    EXPECT_EQ(s->count, 12);
    EXPECT_EQ(s->ratio, 0.5);
    EXPECT_EQ(s->words, (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
    EXPECT_EQ(s->maybe, false);
}

TEST(JsonRecordDecode, RejectsTheWholeRecordWhenAnyRuleIsBroken) {
    const std::string valid = R"("text":"t","flag":true,"ratio":1,"words":[])";
    struct Case {
        const char* name;
        std::string json;
    };
    const Case cases[] = {
        {"missing key", R"({"text":"t","flag":true,"ratio":1,"words":[]})"},
        {"null in a required field", R"({"text":null,"flag":true,"count":1,"ratio":1,"words":[]})"},
        {"number where a string is due", R"({"text":5,"flag":true,"count":1,"ratio":1,"words":[]})"},
        {"number where a boolean is due", R"({"text":"t","flag":1,"count":1,"ratio":1,"words":[]})"},
        {"fractional integer", "{" + valid + R"(,"count":1234.5})"},
        {"integer beyond 64 bits", "{" + valid + R"(,"count":18446744073709551615})"},
        {"string where an integer is due", "{" + valid + R"(,"count":"12"})"},
        {"string where a double is due", R"({"text":"t","flag":true,"count":1,"ratio":"1","words":[]})"},
        {"number inside a string list", R"({"text":"t","flag":true,"count":1,"ratio":1,"words":["a",2]})"},
        {"optional boolean of another type", "{" + valid + R"(,"count":1,"maybe":"yes"})"},
        {"not an object", R"(["text"])"},
        {"not JSON", R"({"text":)"},
        {"invalid UTF-8", "{\"text\":\"\xff\",\"flag\":true,\"count\":1,\"ratio\":1,\"words\":[]}"},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(decodeSample(c.json)) << c.name;
}

TEST(JsonRecordDecode, IntegerRulesAtTheBoundaries) {
    const std::string head = R"({"text":"t","flag":true,"ratio":1,"words":[],"count":)";
    EXPECT_EQ(decodeSample(head + "1234}")->count, 1234);
    EXPECT_EQ(decodeSample(head + "1234.0}")->count, 1234) << "a whole number written with a fraction part";
    EXPECT_EQ(decodeSample(head + "-9223372036854775808}")->count, std::numeric_limits<qint64>::min());
    EXPECT_EQ(decodeSample(head + "9223372036854775807}")->count, std::numeric_limits<qint64>::max());
    EXPECT_FALSE(decodeSample(head + "9223372036854775808}"));
    EXPECT_FALSE(decodeSample(head + "1e30}"));
}

TEST(JsonRecordDecode, OptionalBooleanMayBeMissingOrNull) {
    const std::string base = R"({"text":"t","flag":true,"count":1,"ratio":1,"words":[])";
    EXPECT_EQ(decodeSample(base + "}")->maybe, std::nullopt);
    EXPECT_EQ(decodeSample(base + R"(,"maybe":null})")->maybe, std::nullopt);
    EXPECT_EQ(decodeSample(base + R"(,"maybe":true})")->maybe, true);
}

TEST(JsonRecordEncode, PrettyOutputSortsKeysAtEveryLevelAndEscapesSlashes) {
    const Json j = {{"zeta", 1}, {"alpha", {{"y", "a/b"}, {"b", true}}}, {"Mid", Json::array()}};
    EXPECT_EQ(pretty(j).toStdString(), "{\n"
                                       "  \"Mid\": [],\n"
                                       "  \"alpha\": {\n"
                                       "    \"b\": true,\n"
                                       "    \"y\": \"a\\/b\"\n"
                                       "  },\n"
                                       "  \"zeta\": 1\n"
                                       "}");
    EXPECT_EQ(JsonRecord::encodeCompact(j).value().toStdString(),
              R"({"Mid":[],"alpha":{"b":true,"y":"a\/b"},"zeta":1})");
}

TEST(JsonRecordEncode, NonFiniteNumbersFailInsteadOfBecomingNull) {
    for (const double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        const Result<QByteArray> encoded = JsonRecord::encodePretty(Json{{"list", {1.0, bad}}});
        ASSERT_FALSE(encoded) << bad;
        EXPECT_FALSE(encoded.error().sentence.empty());
    }
}

TEST(JsonRecordEncode, InvalidUtf8IsRepairedNotThrown) {
    const Result<QByteArray> encoded = JsonRecord::encodeCompact(Json{{"t", std::string("a\xff"
                                                                                        "b")}});
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded.value().toStdString(), "{\"t\":\"a\xEF\xBF\xBD"
                                             "b\"}");
}

TEST(JsonRecordEncode, TextRoundTripsThroughQString) {
    const QString text = QStringLiteral("Caf\u00e9 \u2014 \U0001F600 \u6f22\u5b57 \"quoted\" back\\slash /");
    const QByteArray bytes = pretty(Json{{"text", JsonRecord::toJson(text)}});
    const auto parsed = JsonRecord::parse(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(JsonRecord::string(*parsed, "text"), text);
}

class AtomicFileTest : public TestEnvironment {};

TEST_F(AtomicFileTest, ReplacesContentAndLeavesNoTemporaryFiles) {
    const auto target = home() / "file.json";
    writeText(target, "old content that is longer");
    ASSERT_TRUE(AtomicFile::write(target, "new"));
    EXPECT_EQ(readText(target), "new");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(AtomicFileTest, NewFilesFollowTheUmaskLikeAnyOtherFile) {
    const mode_t old = ::umask(022);
    const auto target = home() / "created.txt";
    ASSERT_TRUE(AtomicFile::write(target, "x"));
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AtomicFileTest, FailsWithASentenceWhenTheFolderIsMissing) {
    const Result<void> written = AtomicFile::write(home() / "no" / "such" / "folder" / "f", "x");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().sentence.find("no/such/folder"), std::string::npos) << written.error().sentence;
    EXPECT_EQ(written.error().code, ENOENT);
}
