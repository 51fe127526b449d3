#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <string_view>

class InputTrust;
class MicrophoneAccess;
struct ModelRef;

// The plain-text block that describes this installation and the state that matters when
// dictation misbehaves: version, system, session, permissions, the active mode and its model,
// the shortcuts, the input device, the compute units and the end of the log. The Help page copies
// it; the feedback window attaches it.
namespace Diagnostics {

// How long the report waits for the sound server's answer about the microphone: a server that
// is stopped or hung must not hold the report.
inline constexpr std::chrono::milliseconds microphoneDeadline{2000};

// Where the report's system facts come from. Each is asked off the main thread, except
// `trayPresent`, which is asked on it. Tests replace them.
struct Probes {
    std::function<std::string()> osRelease;     // the text of os-release
    std::function<std::string()> kernelRelease; // "6.1.0-18-amd64"
    std::function<std::string()> cpuinfo;       // the text of /proc/cpuinfo
    std::function<long()> processorCount;       // configured processors, not only the online ones
    // The sound server's name and version, "" when it cannot be reached.
    std::function<std::string()> audioServer;
    std::function<bool()> trayPresent;
    MicrophoneAccess* microphone = nullptr;
    InputTrust* trust = nullptr;
    std::function<QString()> inputDevice; // the input-device line
    std::function<std::string()> logTail; // the end of the log, home folder masked
};
Probes standardProbes();
// Tests give their doubles; nullopt goes back to the standard probes.
void setProbesForTesting(std::optional<Probes> probes);

// The whole report. Main thread; its slow probes run in one task off it, and the main thread
// stays free meanwhile. Never fails: every missing value has a text of its own.
QCoro::Task<QString> report();

// The pieces of the report, for its tests.
// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64": os-release's PRETTY_NAME ("Linux" when
// it has none) and the kernel's release.
QString systemName(std::string_view osRelease, std::string_view kernelRelease);
// The first "model name" of /proc/cpuinfo; "unknown" when there is none (arm64 kernels give none).
QString processorName(std::string_view cpuinfo);
// The signature line's value for an install kind: "ad-hoc (development)", "package", or
// "release · key " and the update key's id.
QString signature(std::string_view installKind, std::string_view keyID);
// The resolved model as the report writes it: `huggingFace(repo: "…", variant: "…")`,
// `localFolder(file:///…)`, `parakeet(Corvalen.ParakeetVersion.v3)` or `cohere`.
QString modelReference(const ModelRef& ref);

} // namespace Diagnostics
