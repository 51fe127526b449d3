#include "Harness/PulseTestServer.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QUuid>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <numbers>
#include <unistd.h>

namespace PulseTestServer {

std::optional<QString> unavailableReason() {
    if (qEnvironmentVariable("PULSE_SERVER").isEmpty())
        return QStringLiteral("PULSE_SERVER is not set: start the test PulseAudio server with "
                              "`eval \"$(scripts/test-services.sh start DIR)\"`");
    // A server that is named but does not answer fails the tests instead of skipping them.
    return std::nullopt;
}

std::optional<QString> pactl(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

std::optional<float> sinkVolume(const QString& sink) {
    // "Volume: front-left: 52428 /  80% / -5.81 dB,   front-right: ..."
    const auto text = pactl({QStringLiteral("get-sink-volume"), sink});
    if (!text)
        return std::nullopt;
    const qsizetype colon = text->indexOf(QLatin1String(": "), text->indexOf(QLatin1String("front-left")));
    if (colon < 0)
        return std::nullopt;
    bool ok = false;
    const uint raw = text->mid(colon + 2).section(QLatin1Char('/'), 0, 0).trimmed().toUInt(&ok);
    if (!ok)
        return std::nullopt;
    return static_cast<float>(raw) / 65536.0f;
}

bool setSinkVolume(const QString& sink, float volume) {
    const auto raw = static_cast<uint>(std::lround(static_cast<double>(volume) * 65536.0));
    return pactl({QStringLiteral("set-sink-volume"), sink, QString::number(raw)}).has_value();
}

bool setDefaultSink(const QString& sink) {
    return pactl({QStringLiteral("set-default-sink"), sink}).has_value();
}

bool setDefaultSource(const QString& source) {
    return pactl({QStringLiteral("set-default-source"), source}).has_value();
}

} // namespace PulseTestServer

WithoutMicrophones::WithoutMicrophones() {
    m_defaultSource = PulseTestServer::pactl({QStringLiteral("get-default-source")}).value_or(QString());
    // "<index>\tmodule-pipe-source\t<arguments>"
    const auto modules =
        PulseTestServer::pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")});
    if (!modules)
        return;
    m_done = true;
    for (const QString& line : modules->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() < 3 || fields[1] != QLatin1String("module-pipe-source"))
            continue;
        if (PulseTestServer::pactl({QStringLiteral("unload-module"), fields[0]}))
            m_modules << fields[2];
        else
            m_done = false;
    }
}

WithoutMicrophones::~WithoutMicrophones() {
    for (const QString& arguments : m_modules)
        PulseTestServer::pactl(
            {QStringLiteral("load-module"), QStringLiteral("module-pipe-source"), arguments});
    if (!m_defaultSource.isEmpty())
        PulseTestServer::setDefaultSource(m_defaultSource);
}

TestMicrophone::TestMicrophone(Options options) : m_options(std::move(options)) {
    m_fifo = QDir::tempPath() + QStringLiteral("/corvalen-mic-") +
             QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".fifo");
    QStringList properties;
    if (!m_options.description.isEmpty())
        properties << QStringLiteral("device.description='%1'").arg(m_options.description);
    if (!m_options.bus.isEmpty())
        properties << QStringLiteral("device.bus=%1").arg(m_options.bus);
    QStringList arguments = {QStringLiteral("load-module"),
                             QStringLiteral("module-pipe-source"),
                             QStringLiteral("source_name=") + m_options.name,
                             QStringLiteral("file=") + m_fifo,
                             QStringLiteral("format=float32le"),
                             QStringLiteral("rate=%1").arg(m_options.rate),
                             QStringLiteral("channels=%1").arg(m_options.channels)};
    if (!properties.isEmpty())
        arguments << QStringLiteral("source_properties=\"%1\"").arg(properties.join(QLatin1Char(' ')));
    if (const auto module = PulseTestServer::pactl(arguments))
        m_module = *module;
    if (isLoaded())
        m_fd = ::open(m_fifo.toLocal8Bit().constData(), O_WRONLY | O_CLOEXEC);
}

TestMicrophone::~TestMicrophone() {
    unplug();
}

bool TestMicrophone::write(std::span<const float> interleaved) {
    if (m_fd < 0)
        return false;
    const auto* bytes = reinterpret_cast<const char*>(interleaved.data());
    size_t left = interleaved.size_bytes();
    while (left > 0) {
        const ssize_t written = ::write(m_fd, bytes, left);
        if (written <= 0)
            return false;
        bytes += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

void TestMicrophone::unplug() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (isLoaded())
        PulseTestServer::pactl({QStringLiteral("unload-module"), m_module});
    m_module.clear();
    QFile::remove(m_fifo);
}

std::vector<float> TestMicrophone::sine(double frequency, double amplitude, double seconds) const {
    const auto frames = static_cast<size_t>(seconds * m_options.rate);
    std::vector<float> out(frames * static_cast<size_t>(m_options.channels));
    for (size_t i = 0; i < frames; ++i) {
        const auto value = static_cast<float>(
            amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / m_options.rate));
        for (int c = 0; c < m_options.channels; ++c)
            out[i * static_cast<size_t>(m_options.channels) + static_cast<size_t>(c)] = value;
    }
    return out;
}

PrivatePulseServer::PrivatePulseServer() : m_folder(QDir::tempPath() + QStringLiteral("/pulse-XXXXXX")) {
    if (!m_folder.isValid())
        return;
    const QString script = m_folder.filePath(QStringLiteral("server.pa"));
    QFile file(script);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(
        QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                       "load-module module-null-sink sink_name=privatespeaker\n"
                       "load-module module-pipe-source source_name=privatemic file=%2 "
                       "format=float32le rate=16000 channels=1\n"
                       "set-default-sink privatespeaker\n"
                       "set-default-source privatemic\n")
            .arg(m_folder.filePath(QStringLiteral("native")), m_folder.filePath(QStringLiteral("mic.fifo")))
            .toUtf8());
    file.close();
    // Its own runtime and configuration folders: nothing of the user's or of the shared server.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), m_folder.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_folder.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_folder.path());
    environment.remove(QStringLiteral("PULSE_SERVER"));
    m_daemon.setProcessEnvironment(environment);
    m_daemon.setStandardOutputFile(QProcess::nullDevice());
    m_daemon.setStandardErrorFile(QProcess::nullDevice());
    m_daemon.start(
        QStringLiteral("pulseaudio"),
        {QStringLiteral("-n"), QStringLiteral("-F"), script, QStringLiteral("--daemonize=no"),
         QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
         QStringLiteral("--disallow-exit"),
         QStringLiteral("--log-target=file:") + m_folder.filePath(QStringLiteral("pulseaudio.log"))});
    if (!m_daemon.waitForStarted(5000))
        return;
    // Listening once its socket exists and pactl gets an answer.
    for (int tries = 0; tries < 100 && !m_ready; ++tries) {
        if (QFileInfo::exists(m_folder.filePath(QStringLiteral("native")))) {
            QProcess probe;
            QProcessEnvironment probeEnvironment = QProcessEnvironment::systemEnvironment();
            probeEnvironment.insert(QStringLiteral("PULSE_SERVER"), QString::fromUtf8(address()));
            probe.setProcessEnvironment(probeEnvironment);
            probe.start(QStringLiteral("pactl"), {QStringLiteral("info")});
            m_ready = probe.waitForFinished(5000) && probe.exitStatus() == QProcess::NormalExit &&
                      probe.exitCode() == 0;
        }
        if (!m_ready)
            QThread::msleep(50);
    }
}

PrivatePulseServer::~PrivatePulseServer() {
    if (m_daemon.state() == QProcess::NotRunning)
        return;
    resume();
    m_daemon.kill();
    m_daemon.waitForFinished(5000);
}

QByteArray PrivatePulseServer::address() const {
    return "unix:" + m_folder.filePath(QStringLiteral("native")).toUtf8();
}

void PrivatePulseServer::pause() {
    if (m_daemon.processId() > 0)
        ::kill(static_cast<pid_t>(m_daemon.processId()), SIGSTOP);
}

void PrivatePulseServer::resume() {
    if (m_daemon.processId() > 0)
        ::kill(static_cast<pid_t>(m_daemon.processId()), SIGCONT);
}
