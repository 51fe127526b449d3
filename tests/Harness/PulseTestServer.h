#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>
#include <span>

// The private PulseAudio daemon that scripts/test-services.sh starts (PULSE_SERVER points at it).
// Tests that change the server's defaults or volumes share it with every other such test program:
// give them the CTest RESOURCE_LOCK "pulseaudio" (see tests/Engine/CMakeLists.txt).
namespace PulseTestServer {

// Why server tests cannot run here (PULSE_SERVER is not set), or none.
std::optional<QString> unavailableReason();

// Runs pactl against the test server; the standard output, or none when it failed.
std::optional<QString> pactl(const QStringList& arguments);

// The first channel's volume of a sink as pactl reports it, 1.0 being 100 %.
std::optional<float> sinkVolume(const QString& sink);
bool setSinkVolume(const QString& sink, float volume);
bool setDefaultSink(const QString& sink);
bool setDefaultSource(const QString& source);

} // namespace PulseTestServer

// Takes every microphone off the test server for one scope (its pipe sources, the server's own
// "testmic" included), so that the only sources left are the outputs' monitors, as on a machine
// without a microphone; puts them back, with the default source, when destroyed.
class WithoutMicrophones {
public:
    WithoutMicrophones();
    ~WithoutMicrophones();
    WithoutMicrophones(const WithoutMicrophones&) = delete;
    WithoutMicrophones& operator=(const WithoutMicrophones&) = delete;

    // False when a microphone could not be taken off.
    bool isDone() const { return m_done; }

private:
    QStringList m_modules; // the arguments of each pipe source taken off
    QString m_defaultSource;
    bool m_done = false;
};

// A PulseAudio daemon of the test's own, for tests that stop or kill the server (never do that to
// the shared one): a null sink "privatespeaker" and a pipe source "privatemic" (16 kHz mono float),
// both the defaults. Point PULSE_SERVER at address() to use it. Killed when destroyed.
class PrivatePulseServer {
public:
    PrivatePulseServer();
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    // Whether the daemon runs and listens.
    bool isReady() const { return m_ready; }
    QByteArray address() const;
    // SIGSTOP: the daemon still accepts connections (the kernel does) but answers nothing.
    void pause();
    // SIGCONT.
    void resume();

private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
    bool m_ready = false;
};

// GTEST_SKIP with the reason when the test server is absent.
#define SKIP_WITHOUT_PULSE_SERVER()                                                                          \
    do {                                                                                                     \
        if (const auto reason = PulseTestServer::unavailableReason())                                        \
            GTEST_SKIP() << reason->toStdString();                                                           \
    } while (false)

// A microphone of our own on the test server: a pipe source whose sound is whatever the test writes
// into its FIFO, with the chosen format and properties. Unloaded when destroyed.
class TestMicrophone {
public:
    struct Options {
        QString name; // the source name; unique per test
        int rate = 16000;
        int channels = 1;
        QString description = QStringLiteral("Test Microphone"); // empty: no description
        QString bus;                                             // "usb", "bluetooth", "pci" or empty
    };

    explicit TestMicrophone(Options options);
    ~TestMicrophone();
    TestMicrophone(const TestMicrophone&) = delete;
    TestMicrophone& operator=(const TestMicrophone&) = delete;

    bool isLoaded() const { return !m_module.isEmpty(); }
    const QString& name() const { return m_options.name; }

    // Writes interleaved float frames into the FIFO; the source hands them on as fast as they come.
    bool write(std::span<const float> interleaved);
    // Removes the source from the server now, as if the device were unplugged.
    void unplug();

    // Interleaved frames of a sine at this microphone's rate, the same on every channel.
    std::vector<float> sine(double frequency, double amplitude, double seconds) const;

private:
    Options m_options;
    QString m_fifo;
    QString m_module;
    int m_fd = -1;
};
