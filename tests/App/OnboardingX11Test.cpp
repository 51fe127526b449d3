#include "Harness/AppProcessTest.h"
#include "Harness/FakeHub.h"
#include "Harness/PulseTestServer.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QtEndian>
#include <gtest/gtest.h>

namespace {

// The first run of the real application on the test display, as a new user meets it: the flow,
// the starter model fetched from the hub stand-in, and a first take made by holding Alt while a
// pipe microphone on the test sound server plays a recorded sentence. The model is the small
// random-weight Parakeet fixture, so the take runs through the real recogniser quickly.
class OnboardingX11Test : public AppProcessTest {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "needs an X server (scripts/test-services.sh starts one)";
        SKIP_WITHOUT_PULSE_SERVER();
        AppProcessTest::SetUp();
    }
    void TearDown() override {
        // Never leave Alt down on the shared display.
        run(QStringLiteral("xdotool"), {QStringLiteral("keyup"), QStringLiteral("Alt_L")});
        if (!IsSkipped())
            AppProcessTest::TearDown();
    }

    static std::string fixture(const char* name) {
        return readText(std::filesystem::path(CORVALEN_SPEECH_FIXTURES) / name);
    }

    // The fixture take's 16-bit samples as the float frames the pipe source reads.
    static std::vector<float> fixtureTake() {
        const std::string wav = fixture("take.wav");
        const std::size_t data = wav.find("data");
        std::vector<float> samples;
        if (data == std::string::npos)
            return samples;
        for (std::size_t at = data + 8; at + 1 < wav.size(); at += 2)
            samples.push_back(float(qFromLittleEndian<qint16>(wav.data() + at)) / 32768.0f);
        return samples;
    }

    // The page shown and the take's text on it.
    struct Flow {
        QString page;
        QString result;
    };
    Flow flow() const {
        const QString answer = send(QStringLiteral("onboarding"));
        return {answer.section(QLatin1Char('\t'), 0, 0), answer.section(QLatin1Char('\t'), 1)};
    }

    // The transcript the first saved take's record holds.
    QString savedResult() const {
        const QDir recordings(QString::fromStdString((defaultDataRoot() / "recordings").string()));
        const QStringList takes = recordings.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (takes.isEmpty())
            return {};
        const nlohmann::json meta = nlohmann::json::parse(
            readText(defaultDataRoot() / "recordings" / takes.front().toStdString() / "meta.json"), nullptr,
            false);
        return meta.is_object() ? QString::fromStdString(meta.value("result", "")) : QString();
    }
};

} // namespace

TEST_F(OnboardingX11Test, TheLastPageShowsTheFirstTakeMadeByHoldingAlt) {
    FakeHub hub;
    ASSERT_TRUE(hub.isRunning());
    hub.addFile("nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo", fixture("tiny-v3.nemo"));
    TestMicrophone microphone({.name = QStringLiteral("onboardingmic")});
    ASSERT_TRUE(microphone.isLoaded());
    // A fresh home but for the microphone, so the take does not share the services' own.
    writePrefs({{"inputDeviceUID", "onboardingmic"}});

    Launch options;
    options.platform = QStringLiteral("xcb");
    options.hooks = true;
    launchApp({}, options);
    ASSERT_TRUE(waitFor([&] { return flow().page == QLatin1String("1 4"); }, 20000))
        << send(QStringLiteral("onboarding")).toStdString();

    EXPECT_EQ(send(QStringLiteral("onboarding press Continue")), QStringLiteral("ok"));
    EXPECT_EQ(send(QStringLiteral("onboarding press Continue")), QStringLiteral("ok"));
    ASSERT_EQ(flow().page, QStringLiteral("3 4"));
    EXPECT_EQ(send(QStringLiteral("onboarding press Continue")),
              QStringLiteral("error: Continue is disabled"));
    ASSERT_EQ(send(QStringLiteral("onboarding press Download")), QStringLiteral("ok"));
    // Generous: the sanitizer build loads and checks the archive slowly.
    ASSERT_TRUE(waitFor(
        [&] { return send(QStringLiteral("onboarding press Continue")) == QLatin1String("ok"); }, 30000))
        << "the starter model's download lets the user on";
    ASSERT_EQ(flow().page, QStringLiteral("4 4"));
    EXPECT_EQ(flow().result, QString()) << "no take yet";

    // Alt held alone, as the page asks: the sentence plays while it is down.
    run(QStringLiteral("xdotool"), {QStringLiteral("keydown"), QStringLiteral("Alt_L")});
    ASSERT_TRUE(waitFor([&] { return send(QStringLiteral("state")) == QLatin1String("recording"); }, 30000))
        << "the take's state: " << send(QStringLiteral("state")).toStdString();
    const std::vector<float> take = fixtureTake();
    ASSERT_FALSE(take.empty());
    ASSERT_TRUE(microphone.write(take));
    ASSERT_TRUE(microphone.write(std::vector<float>(8000, 0.0f)));
    QTest::qWait(int(take.size() / 16) + 1000);
    run(QStringLiteral("xdotool"), {QStringLiteral("keyup"), QStringLiteral("Alt_L")});

    ASSERT_TRUE(waitFor([&] { return !flow().result.isEmpty(); }, 60000))
        << "the take's state: " << send(QStringLiteral("state")).toStdString() << "; log:\n"
        << messages().join(QLatin1Char('\n')).toStdString();
    // The take is saved on the pool once its text is out, so its record may come a little later.
    ASSERT_TRUE(waitFor([&] { return !savedResult().isEmpty(); }, 20000))
        << "the take is saved with its text";
    const QString typed = savedResult();
    EXPECT_EQ(flow().result, QStringLiteral("“") + typed + QStringLiteral("”"));
    EXPECT_EQ(flow().page, QStringLiteral("4 4"));
}
