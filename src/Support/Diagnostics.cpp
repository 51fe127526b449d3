#include "Support/Diagnostics.h"

#include "BuildInfo.h"
#include "Engine/AudioInputDevices.h"
#include "Engine/ComputePolicy.h"
#include "Engine/HotkeyManager.h"
#include "Engine/HotkeyRecorder.h"
#include "Persistence/Mode.h"
#include "Persistence/Store.h"
#include "Platform/InputTrust.h"
#include "Platform/KeyboardPlatform.h"
#include "Platform/MicrophoneAccess.h"
#include "Platform/PulseConnection.h"
#include "Platform/TrayHostWatch.h"
#include "State/AppState.h"
#include "State/ModelCatalog.h"
#include "State/ModelRef.h"
#include "Support/Async.h"
#include "Support/CVLog.h"

#include "UpdateKey.h"
#include "Updates/UpdateSignature.h"

#include <QThreadPool>
#include <QUrl>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace Diagnostics {

namespace {

// The id of the key compiled in for updates, as minisign prints it; "none" if it does not parse.
std::string updateKeyID() {
    const std::optional<UpdateSignature::PublicKey> key =
        UpdateSignature::parsePublicKey(CORVALEN_UPDATE_PUBLIC_KEY);
    return key ? UpdateSignature::keyIdText(*key) : std::string("none");
}

} // namespace

namespace {

std::optional<Probes> testProbes;

std::string readWhole(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

QString fromBytes(std::string_view bytes) {
    // Invalid UTF-8 is repaired, never passed on.
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// One value of os-release: quotes removed, backslash escapes undone (the file's shell-like rule).
std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key) {
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=')
            continue;
        std::string_view raw = std::string_view(line).substr(key.size() + 1);
        while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\r'))
            raw.remove_suffix(1);
        if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
            const bool doubled = raw.front() == '"';
            raw = raw.substr(1, raw.size() - 2);
            if (!doubled)
                return std::string(raw);
        }
        std::string value;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size())
                ++i;
            value += raw[i];
        }
        return value;
    }
    return std::nullopt;
}

// What the slow probes found, in the order the report writes them.
struct SlowProbes {
    QString system;
    QString hardware;
    QString signature;
    QString audio;
    QString microphone;
    QString accessibility;
    QString inputMonitoring;
    QString secureInput;
    QString device;
    QString tail;
};

// The sound server's answer about the microphone, waited for at most microphoneDeadline. An
// answer that took that long is the request's own time-out, not the server's verdict.
QString microphoneState(MicrophoneAccess* access) {
    if (!access)
        return QStringLiteral("unknown");
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> answered = answer->get_future();
    const auto started = std::chrono::steady_clock::now();
    QThreadPool::globalInstance()->start([access, answer] { answer->set_value(access->requestAccess()); });
    if (answered.wait_for(microphoneDeadline + std::chrono::milliseconds(250)) != std::future_status::ready ||
        std::chrono::steady_clock::now() - started >= microphoneDeadline)
        return QStringLiteral("unknown");
    switch (access->status()) {
    case MicrophoneAccess::Status::granted:
        return QStringLiteral("granted");
    case MicrophoneAccess::Status::denied:
        return QStringLiteral("DENIED");
    case MicrophoneAccess::Status::notDetermined:
        break;
    }
    return QStringLiteral("unknown");
}

SlowProbes slowProbes(const Probes& probes) {
    SlowProbes found;
    // Asked first, so the server's answer and the other probes overlap.
    std::future<QString> microphone =
        std::async(std::launch::async, [access = probes.microphone] { return microphoneState(access); });
    found.system = systemName(probes.osRelease ? probes.osRelease() : std::string(),
                              probes.kernelRelease ? probes.kernelRelease() : std::string());
    found.hardware = processorName(probes.cpuinfo ? probes.cpuinfo() : std::string());
    found.signature = signature(CORVALEN_INSTALL_KIND, updateKeyID());
    const std::string server = probes.audioServer ? probes.audioServer() : std::string();
    found.audio = server.empty() ? QStringLiteral("unavailable") : fromBytes(server);
    const bool trusted = probes.trust && probes.trust->isTrusted();
    found.accessibility = trusted ? QStringLiteral("granted") : QStringLiteral("NOT GRANTED");
    // The key monitor and the grants come from the same session facility.
    found.inputMonitoring = trusted ? QStringLiteral("granted") : QStringLiteral("DENIED");
    found.secureInput = probes.trust && probes.trust->isSecureInputActive()
                            ? QStringLiteral("ACTIVE (paste blocked)")
                            : QStringLiteral("off");
    found.device = probes.inputDevice ? probes.inputDevice() : QString();
    found.tail = fromBytes(probes.logTail ? probes.logTail() : std::string());
    found.microphone = microphone.get();
    return found;
}

QString sessionKind() {
    if (qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland") ||
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return QStringLiteral("Wayland");
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        return QStringLiteral("X11");
    return QStringLiteral("no display");
}

} // namespace

Probes standardProbes() {
    Probes probes;
    probes.osRelease = [] {
        std::string text = readWhole("/etc/os-release");
        return text.empty() ? readWhole("/usr/lib/os-release") : text;
    };
    probes.kernelRelease = [] {
        utsname name{};
        return ::uname(&name) == 0 ? std::string(name.release) : std::string();
    };
    probes.cpuinfo = [] { return readWhole("/proc/cpuinfo"); };
    probes.processorCount = [] { return ::sysconf(_SC_NPROCESSORS_CONF); };
    probes.audioServer = [] {
        const auto identity = PulseConnection::shared().serverIdentity();
        if (!identity)
            return std::string();
        return identity->version.empty() ? identity->name : identity->name + " " + identity->version;
    };
    probes.trayPresent = [] { return TrayHostWatch::hostPresent(); };
    probes.microphone = &MicrophoneAccess::standard();
    // The session's own rule, the one the keyboard platform follows.
    static SessionInputTrust trust(KeyboardPlatform::sessionIsX11());
    probes.trust = &trust;
    probes.inputDevice = [] { return AudioInputDevices().currentInputDescription(); };
    probes.logTail = [] { return CVLog::tail(50); };
    return probes;
}

void setProbesForTesting(std::optional<Probes> probes) {
    testProbes = std::move(probes);
}

QString systemName(std::string_view osRelease, std::string_view kernelRelease) {
    const std::string pretty = osReleaseValue(osRelease, "PRETTY_NAME").value_or("Linux");
    QString name = fromBytes(pretty.empty() ? std::string("Linux") : pretty);
    if (!kernelRelease.empty())
        name += QStringLiteral(", Linux ") + fromBytes(kernelRelease);
    return name;
}

QString processorName(std::string_view cpuinfo) {
    std::istringstream lines{std::string(cpuinfo)};
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const QString key = fromBytes(std::string_view(line).substr(0, colon)).trimmed();
        if (key != QLatin1String("model name"))
            continue;
        const QString value = fromBytes(std::string_view(line).substr(colon + 1)).trimmed();
        if (!value.isEmpty())
            return value;
    }
    return QStringLiteral("unknown");
}

QString signature(std::string_view installKind, std::string_view keyID) {
    if (installKind == "release")
        return QStringLiteral("release · key ") + fromBytes(keyID);
    if (installKind == "package")
        return QStringLiteral("package");
    return QStringLiteral("ad-hoc (development)");
}

QString modelReference(const ModelRef& ref) {
    switch (ref.kind) {
    case ModelRef::Case::huggingFace:
        return QStringLiteral("huggingFace(repo: \"%1\", variant: \"%2\")").arg(ref.repo, ref.variant);
    case ModelRef::Case::localFolder:
        return QStringLiteral("localFolder(%1)")
            .arg(QUrl::fromLocalFile(QString::fromStdString(ref.folder.string()))
                     .toString(QUrl::FullyEncoded));
    case ModelRef::Case::parakeet:
        return QStringLiteral("parakeet(Corvalen.ParakeetVersion.%1)").arg(rawValue(ref.version));
    case ModelRef::Case::cohere:
        return QStringLiteral("cohere");
    }
    return {};
}

QCoro::Task<QString> report() {
    const Probes probes = testProbes.value_or(standardProbes());

    const QString version = QStringLiteral(CORVALEN_VERSION);
    const QString build = QStringLiteral(CORVALEN_BUILD);
    const Mode* stored = Store::shared().mode(AppState::shared().activeModeKey());
    const Mode mode = stored ? *stored : Mode::defaultVoice();
    const ModelRef ref = ModelCatalog::shared().resolve(mode.voiceModelID);
    const bool onDisk = ModelCatalog::shared().isInstalled(ref);
    const QString toggle = HotkeyRecorder::shared().text(ShortcutName::pushToTalk);
    const bool holdAlt = HotkeyManager::holdOptionEnabled();
    const QString compute = ComputePolicy::describe();
    const QString session = sessionKind();
    const QString desktop = qEnvironmentVariableIsEmpty("XDG_CURRENT_DESKTOP")
                                ? QStringLiteral("unknown desktop")
                                : qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    const bool tray = probes.trayPresent && probes.trayPresent();

    auto probing = Async::runOffMain([probes] { return slowProbes(probes); });
    const SlowProbes slow = co_await std::move(probing);

    const long processors = probes.processorCount ? probes.processorCount() : 0;
    QString text;
    text += QStringLiteral("Corvalen %1 (%2)\n").arg(version, build);
    text +=
        QStringLiteral("%1 · %2 · %3 cores\n").arg(slow.system, slow.hardware, QString::number(processors));
    text += QStringLiteral("Signature: %1\n").arg(slow.signature);
    text += QStringLiteral("Session: %1 · %2 · audio: %3 · tray: %4\n")
                .arg(session, desktop, slow.audio, tray ? QStringLiteral("present") : QStringLiteral("none"));
    text += QStringLiteral("\nPermissions\n");
    text += QStringLiteral("  Microphone:       %1\n").arg(slow.microphone);
    text += QStringLiteral("  Accessibility:    %1\n").arg(slow.accessibility);
    text += QStringLiteral("  Input Monitoring: %1\n").arg(slow.inputMonitoring);
    text += QStringLiteral("  Secure input:     %1\n").arg(slow.secureInput);
    text += QStringLiteral("\nDictation\n");
    text += QStringLiteral("  Mode:      %1 (%2)\n").arg(mode.name, mode.key);
    text += QStringLiteral("  Model:     %1 → %2 — %3\n")
                .arg(mode.voiceModelID, modelReference(ref),
                     onDisk ? QStringLiteral("on disk") : QStringLiteral("NOT ON DISK"));
    text += QStringLiteral("  Hold Alt:  %1\n").arg(holdAlt ? QStringLiteral("on") : QStringLiteral("off"));
    text += QStringLiteral("  Toggle:    %1\n").arg(toggle.isEmpty() ? QStringLiteral("none set") : toggle);
    text += QStringLiteral("  Input:     %1\n").arg(slow.device);
    text += QStringLiteral("  Compute:   %1\n").arg(compute);
    text += QStringLiteral("\nRecent log\n");
    text += slow.tail;
    co_return text;
}

} // namespace Diagnostics
