#include "Support/Diagnostics.h"

#include "BuildInfo.h"
#include "Harness/PulseTestServer.h"
#include "Harness/RunTask.h"
#include "Harness/TestEnvironment.h"
#include "Persistence/Mode.h"
#include "Persistence/Store.h"
#include "Platform/FakeMicrophoneAccess.h"
#include "Platform/InputTrust.h"
#include "Platform/PulseConnection.h"
#include "State/AppState.h"
#include "State/ModelRef.h"
#include "Support/Preferences.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr char debianRelease[] = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                                 "VERSION_ID=\"12\"\nID=debian\n";
constexpr char x86Cpuinfo[] = "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 154\n"
                              "model name\t: 12th Gen Intel(R) Core(TM) i7-1260P\nstepping\t: 3\n\n"
                              "processor\t: 1\nvendor_id\t: GenuineIntel\n"
                              "model name\t: 12th Gen Intel(R) Core(TM) i7-1260P\n";
// arm64 kernels name no model: only the implementer and part numbers.
constexpr char arm64Cpuinfo[] = "processor\t: 0\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd evtstrm aes pmull\n"
                                "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x0\n"
                                "CPU part\t: 0xd0b\nCPU revision\t: 1\n";

class TrustDouble final : public InputTrust {
public:
    bool trusted = true;
    bool secure = false;
    bool isTrusted() override { return trusted; }
    QString untrustedReason() const override { return QStringLiteral("no trust"); }
    void requestTrust() override {}
    bool isSecureInputActive() override { return secure; }
};

// A sound server that takes `delay` to answer the microphone request.
class SlowMicrophone final : public MicrophoneAccess {
public:
    explicit SlowMicrophone(std::chrono::milliseconds delay) : m_delay(delay) {}
    bool requestAccess() override {
        std::this_thread::sleep_for(m_delay);
        m_status = Status::granted;
        return true;
    }
    Status status() const override { return m_status; }

private:
    std::chrono::milliseconds m_delay;
    std::atomic<Status> m_status{Status::notDetermined};
};

class DiagnosticsTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        for (const char* name : {"XDG_SESSION_TYPE", "WAYLAND_DISPLAY", "DISPLAY", "XDG_CURRENT_DESKTOP"})
            m_saved.emplace_back(name, qgetenv(name), qEnvironmentVariableIsSet(name));
        qputenv("XDG_SESSION_TYPE", "x11");
        qunsetenv("WAYLAND_DISPLAY");
        qputenv("DISPLAY", ":0");
        qputenv("XDG_CURRENT_DESKTOP", "GNOME");
        probes.osRelease = [] { return std::string(debianRelease); };
        probes.kernelRelease = [] { return std::string("6.1.0-18-amd64"); };
        probes.cpuinfo = [] { return std::string(x86Cpuinfo); };
        probes.processorCount = [] { return 16L; };
        probes.audioServer = [] { return std::string("PulseAudio (on PipeWire 1.0.5) 15.0.0"); };
        probes.trayPresent = [] { return true; };
        probes.microphone = &microphone;
        probes.trust = &trust;
        probes.inputDevice = [] { return QStringLiteral("Auto-detect → USB Mic · USB · 48000 Hz · 1 ch"); };
        probes.logTail = [] { return std::string("12-13 04:00:00.000 info  app: launched\n"); };
    }
    void TearDown() override {
        Diagnostics::setProbesForTesting(std::nullopt);
        for (const auto& [name, value, set] : m_saved)
            set ? qputenv(name, value) : qunsetenv(name);
        TestEnvironment::TearDown();
    }

    QString report() {
        Diagnostics::setProbesForTesting(probes);
        return runTask(Diagnostics::report());
    }
    static QString firstLine() {
        return QStringLiteral("Corvalen " CORVALEN_VERSION " (" CORVALEN_BUILD ")\n");
    }

    Diagnostics::Probes probes;
    FakeMicrophoneAccess microphone;
    TrustDouble trust;

private:
    std::vector<std::tuple<const char*, QByteArray, bool>> m_saved;
};

TEST_F(DiagnosticsTest, TheReportOfADeletedModeIsTheDefaultModesWithEveryLineInPlace) {
    AppState::shared().setActiveModeKey(QStringLiteral("gone"));
    Preferences::standard().set(QStringLiteral("holdOptionToTalk"), false);

    EXPECT_EQ(report().toStdString(),
              (firstLine() +
               QStringLiteral(
                   "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 · 12th Gen Intel(R) Core(TM) "
                   "i7-1260P · 16 cores\n"
                   "Signature: ad-hoc (development)\n"
                   "Session: X11 · GNOME · audio: PulseAudio (on PipeWire 1.0.5) 15.0.0 · tray: present\n"
                   "\n"
                   "Permissions\n"
                   "  Microphone:       granted\n"
                   "  Accessibility:    granted\n"
                   "  Input Monitoring: granted\n"
                   "  Secure input:     off\n"
                   "\n"
                   "Dictation\n"
                   "  Mode:      Voice to Text (default)\n"
                   "  Model:     parakeet-v3 → parakeet(Corvalen.ParakeetVersion.v3) — NOT ON DISK\n"
                   "  Hold Alt:  off\n"
                   "  Toggle:    Ctrl+Alt+Space\n"
                   "  Input:     Auto-detect → USB Mic · USB · 48000 Hz · 1 ch\n"
                   "  Compute:   CPU/GPU · auto\n"
                   "\n"
                   "Recent log\n"
                   "12-13 04:00:00.000 info  app: launched\n"))
                  .toStdString());
}

TEST_F(DiagnosticsTest, AWaylandSessionWithoutGrantsSaysSoAndAnEmptyModelIdResolvesAfterTheArrow) {
    Mode mode = Mode::defaultVoice();
    mode.key = QStringLiteral("notes");
    mode.name = QStringLiteral("Notes 100%1");
    mode.voiceModelID.clear();
    ASSERT_TRUE(Store::shared().save(mode));
    AppState::shared().setActiveModeKey(QStringLiteral("notes"));
    Preferences::standard().set(QStringLiteral("globalShortcuts"), nlohmann::json{{"pushToTalk", ""}});
    qputenv("XDG_SESSION_TYPE", "wayland");
    qunsetenv("XDG_CURRENT_DESKTOP");
    probes.osRelease = [] { return std::string(); };
    probes.cpuinfo = [] { return std::string(arm64Cpuinfo); };
    probes.processorCount = [] { return 8L; };
    probes.audioServer = [] { return std::string(); };
    probes.trayPresent = [] { return false; };
    microphone.grant = false;
    trust.trusted = false;
    trust.secure = true;
    probes.logTail = [] { return std::string("(no log yet)"); };

    const QString text = report();
    EXPECT_EQ(text.section(QLatin1Char('\n'), 1, 3).toStdString(),
              "Linux, Linux 6.1.0-18-amd64 · unknown · 8 cores\n"
              "Signature: ad-hoc (development)\n"
              "Session: Wayland · unknown desktop · audio: unavailable · tray: none");
    EXPECT_EQ(text.section(QLatin1Char('\n'), 5).toStdString(),
              "Permissions\n"
              "  Microphone:       DENIED\n"
              "  Accessibility:    NOT GRANTED\n"
              "  Input Monitoring: DENIED\n"
              "  Secure input:     ACTIVE (paste blocked)\n"
              "\n"
              "Dictation\n"
              "  Mode:      Notes 100%1 (notes)\n"
              "  Model:      → huggingFace(repo: \"openai/whisper\", variant: \"openai_whisper-small\") "
              "— NOT ON DISK\n"
              "  Hold Alt:  on\n"
              "  Toggle:    none set\n"
              "  Input:     Auto-detect → USB Mic · USB · 48000 Hz · 1 ch\n"
              "  Compute:   CPU/GPU · auto\n"
              "\n"
              "Recent log\n"
              "(no log yet)");
}

TEST_F(DiagnosticsTest, AMicrophoneAnswerLaterThanTheDeadlineIsUnknownAndDoesNotHoldTheReport) {
    SlowMicrophone slow(Diagnostics::microphoneDeadline + 1500ms);
    probes.microphone = &slow;
    QElapsedTimer clock;
    clock.start();
    const QString text = report();
    EXPECT_LT(clock.elapsed(), (Diagnostics::microphoneDeadline + 1000ms).count());
    EXPECT_TRUE(text.contains(QStringLiteral("  Microphone:       unknown\n"))) << text.toStdString();
    // Let the request end before its double goes.
    std::this_thread::sleep_for(2000ms);
}

TEST_F(DiagnosticsTest, AStoppedSoundServerGivesUnknownAndUnavailableInTime) {
    PrivatePulseServer server;
    ASSERT_TRUE(server.isReady()) << "could not start a PulseAudio daemon of our own";
    const bool hadServer = qEnvironmentVariableIsSet("PULSE_SERVER");
    const QByteArray oldServer = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", server.address());
    server.pause();
    const Diagnostics::Probes real = Diagnostics::standardProbes();
    probes.microphone = real.microphone;
    probes.audioServer = real.audioServer;
    QElapsedTimer clock;
    clock.start();
    const QString text = report();
    const qint64 took = clock.elapsed();
    server.resume();
    hadServer ? qputenv("PULSE_SERVER", oldServer) : qunsetenv("PULSE_SERVER");
    EXPECT_LT(took, (PulseConnection::deadline + 4s).count());
    EXPECT_TRUE(text.contains(QStringLiteral("  Microphone:       unknown\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral(" · audio: unavailable · "))) << text.toStdString();
}

TEST(DiagnosticsPieces, SystemNameReadsPrettyNameAsTheShellWould) {
    struct Case {
        const char* name;
        const char* osRelease;
        const char* kernel;
        const char* expected;
    };
    const Case cases[] = {
        {"double quotes", debianRelease, "6.1.0-18-amd64",
         "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"},
        {"no quotes", "ID=arch\nPRETTY_NAME=Arch\\ Linux\n", "6.7.4-arch1-1",
         "Arch Linux, Linux 6.7.4-arch1-1"},
        {"single quotes keep backslashes", "PRETTY_NAME='A \\ B'\n", "6.1", "A \\ B, Linux 6.1"},
        {"escaped quote", "PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "6.1", "Say \"hi\", Linux 6.1"},
        {"a longer key is not PRETTY_NAME", "PRETTY_NAME_X=\"no\"\n", "6.1", "Linux, Linux 6.1"},
        {"no file", "", "6.1", "Linux, Linux 6.1"},
        {"no kernel release", debianRelease, "", "Debian GNU/Linux 12 (bookworm)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Diagnostics::systemName(c.osRelease, c.kernel).toStdString(), c.expected) << c.name;
}

TEST(DiagnosticsPieces, ProcessorNameIsTheFirstModelName) {
    struct Case {
        const char* name;
        std::string cpuinfo;
        const char* expected;
    };
    const Case cases[] = {
        {"x86", x86Cpuinfo, "12th Gen Intel(R) Core(TM) i7-1260P"},
        {"arm64 names none", arm64Cpuinfo, "unknown"},
        {"32-bit ARM", "processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\n",
         "ARMv7 Processor rev 4 (v7l)"},
        {"empty name", "model name\t:\n", "unknown"},
        {"invalid UTF-8 repaired", "model name\t: CPU \xff\n", "CPU \xef\xbf\xbd"},
        {"no file", "", "unknown"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Diagnostics::processorName(c.cpuinfo).toStdString(), c.expected) << c.name;
}

TEST(DiagnosticsPieces, TheSignatureLineFollowsTheInstallKind) {
    EXPECT_EQ(Diagnostics::signature("development", "ABCD").toStdString(), "ad-hoc (development)");
    EXPECT_EQ(Diagnostics::signature("package", "ABCD").toStdString(), "package");
    EXPECT_EQ(Diagnostics::signature("release", "E7620F1842B4E81F").toStdString(),
              "release · key E7620F1842B4E81F");
}

TEST(DiagnosticsPieces, ModelReferencesAreWrittenAsTheirCaseWithItsPayload) {
    EXPECT_EQ(Diagnostics::modelReference(ModelRef::huggingFace(QStringLiteral("o/r"), QStringLiteral("v")))
                  .toStdString(),
              "huggingFace(repo: \"o/r\", variant: \"v\")");
    // The full path, unmasked, as a file URL.
    EXPECT_EQ(Diagnostics::modelReference(ModelRef::localFolder("/home/ann/My Models/w")).toStdString(),
              "localFolder(file:///home/ann/My%20Models/w)");
    EXPECT_EQ(Diagnostics::modelReference(ModelRef::parakeet(ParakeetVersion::v2)).toStdString(),
              "parakeet(Corvalen.ParakeetVersion.v2)");
    EXPECT_EQ(Diagnostics::modelReference(ModelRef::cohere()).toStdString(), "cohere");
}

} // namespace
