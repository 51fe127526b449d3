#include "SpeechFixtures.h"

#include "Speech/WavFile.h"

#include <QProcess>
#include <QStringList>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace speechfixtures;
namespace fs = std::filesystem;

namespace {

struct ToolRun {
    int exitCode = -1;
    std::string err;
};

ToolRun runSpeak(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral(CORVALEN_SPEAK_TOOL),
                  QStringList{QStringLiteral("--threads"), QStringLiteral("2")} + arguments);
    process.waitForFinished(60000);
    return {process.exitCode(), process.readAllStandardError().toStdString()};
}

QString q(const fs::path& path) {
    return QString::fromStdString(path.string());
}

QString joined(const std::vector<int>& ids) {
    QStringList parts;
    for (int id : ids)
        parts << QString::number(id);
    return parts.join(QLatin1Char(','));
}

class SpeakToolTest : public SpeechTest {
protected:
    fs::path voice = folder() / "kokoro" / "tiny";
    Reference reference{"kokoro/tiny"};
};

} // namespace

TEST_F(SpeakToolTest, WritesTheVoiceAs24kHzWav) {
    const std::vector<int> ids = reference.integers("ids");
    const fs::path out = home() / "ids.wav";
    const ToolRun run = runSpeak({QStringLiteral("--model"), q(voice), QStringLiteral("--ids"), joined(ids),
                                  QStringLiteral("--out"), q(out)});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const WavChannel wav = readWavFirstChannel(out);
    EXPECT_EQ(wav.rate, 24000u);
    EXPECT_EQ(wav.samples.size(), reference.floats("waveform").size());
}

// Phoneme symbols are looked up in the vocabulary; characters outside it are left out.
TEST_F(SpeakToolTest, PhonemeSymbolsGiveTheSameFileAsTheirIds) {
    const auto config = nlohmann::json::parse(readText(voice / "config.json"));
    std::string symbols;
    std::vector<int> ids;
    for (const auto& [symbol, value] : config["vocab"].items()) {
        if (ids.size() == 6)
            break;
        symbols += symbol;
        ids.push_back(value.get<int>());
    }
    const fs::path fromIds = home() / "ids.wav", fromSymbols = home() / "symbols.wav";
    const ToolRun byIds = runSpeak({QStringLiteral("--model"), q(voice), QStringLiteral("--ids"), joined(ids),
                                    QStringLiteral("--out"), q(fromIds)});
    ASSERT_EQ(byIds.exitCode, 0) << byIds.err;
    const ToolRun bySymbols =
        runSpeak({QStringLiteral("--model"), q(voice), QStringLiteral("--phonemes"),
                  QString::fromStdString(symbols + "\xe2\x98\x83"), // a snowman: no phoneme
                  QStringLiteral("--out"), q(fromSymbols)});
    ASSERT_EQ(bySymbols.exitCode, 0) << bySymbols.err;
    EXPECT_TRUE(readText(fromSymbols) == readText(fromIds));
}

TEST_F(SpeakToolTest, FailuresExitWithTheirCode) {
    const QString model = q(voice);
    const QString out = q(home() / "out.wav");
    struct Case {
        const char* name;
        QStringList arguments;
        int code;
    };
    const std::vector<Case> cases = {
        {"no output", {QStringLiteral("--model"), model, QStringLiteral("--ids"), QStringLiteral("50")}, 1},
        {"ids not numbers",
         {QStringLiteral("--model"), model, QStringLiteral("--ids"), QStringLiteral("5,x"),
          QStringLiteral("--out"), out},
         1},
        {"id outside the vocabulary",
         {QStringLiteral("--model"), model, QStringLiteral("--ids"), QStringLiteral("500"),
          QStringLiteral("--out"), out},
         1},
        {"no model",
         {QStringLiteral("--model"), q(home() / "absent"), QStringLiteral("--ids"), QStringLiteral("50"),
          QStringLiteral("--out"), out},
         1},
        {"511 phonemes",
         {QStringLiteral("--model"), model, QStringLiteral("--ids"), joined(std::vector<int>(511, 50)),
          QStringLiteral("--out"), out},
         2},
        {"unwritable output",
         {QStringLiteral("--model"), model, QStringLiteral("--ids"), QStringLiteral("50"),
          QStringLiteral("--out"), q(home() / "no-such-folder" / "out.wav")},
         3},
    };
    for (const Case& c : cases) {
        const ToolRun run = runSpeak(c.arguments);
        EXPECT_EQ(run.exitCode, c.code) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find("corvalen-speak: "), std::string::npos) << c.name;
    }
}
