#include "App/AppDelegate.h"
#include "App/QuitSignals.h"
#include "App/SingleInstance.h"
#include "App/TestHooks.h"
#include "BuildInfo.h"
#include "Engine/HotkeyManager.h"
#include "MainWindow/MainWindow.h"
#include "Platform/GraphicalSession.h"
#include "Platform/HubClient.h"
#include "Speech/ThreadPolicy.h"
#include "Support/AppVersion.h"
#include "Support/Async.h"
#include "Support/CVLog.h"
#include "Support/SharedInstances.h"
#include "Support/WebService.h"

#include <QApplication>
#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// `corvalen --toggle` and its kin, for keys bound in the desktop or compositor: the word the
// running copy understands, or null for an ordinary launch.
const char* commandWord(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strncmp(argument, "--", 2) == 0 && HotkeyManager::commandNamed(QLatin1String(argument + 2)))
            return argument + 2;
    }
    return nullptr;
}

// Hands the command to the running copy; needs no display, so it works from any key binding.
int sendCommand(int argc, char** argv, const char* word) {
    QCoreApplication app(argc, argv);
    const std::optional<QString> answer = SingleInstance::send(QLatin1String(word));
    if (!answer) {
        std::fprintf(stderr, "Corvalen isn’t running — start it first, then run “corvalen --%s” again.\n",
                     word);
        return 1;
    }
    if (*answer != QLatin1String("ok")) {
        std::fprintf(stderr, "%s\n", answer->toUtf8().constData());
        return 1;
    }
    return 0;
}

// The application's whole life, from its object to its last window; the exit status.
int runApplication(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvalen"));
    QApplication::setApplicationVersion(QStringLiteral(CORVALEN_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);

    // The autostart entry passes --login-item.
    const bool loginItem = QApplication::arguments().contains(QStringLiteral("--login-item"));

    SingleInstance instance;
    if (!instance.acquire()) {
        // A login launch while a copy already runs changes nothing; any other asks it to show.
        if (!loginItem)
            SingleInstance::sendReopen();
        return 0;
    }

    QuitSignals quitSignals;
    AppDelegate delegate(loginItem);
    const bool hooks = TestHooks::enabled();
    instance.setHandler([&delegate, hooks](const QString& line) {
        if (line == QLatin1String("reopen")) {
            delegate.applicationShouldHandleReopen();
            return QStringLiteral("ok");
        }
        if (const std::optional<HotkeyCommand> command = HotkeyManager::commandNamed(line)) {
            CVLog::emit(QStringLiteral("command: ") + line);
            HotkeyManager::perform(*command);
            return QStringLiteral("ok");
        }
        return hooks ? TestHooks::run(line) : QStringLiteral("error: unknown command");
    });

    CVLog::emit(QStringLiteral("app: launched, version " CORVALEN_VERSION));
    delegate.applicationDidFinishLaunching();
    const int status = QApplication::exec();
    delegate.applicationWillTerminate();
    // No event loop turns again: a request still in flight (the daily update check, a feedback
    // report, an update's download) would leave its waiting coroutines suspended for good.
    if (const int ended = WebService::endRequestsInFlight())
        CVLog::emit(QStringLiteral("app: web requests ended at quit: %1").arg(ended));
    CVLog::emit(QStringLiteral("app: quit"));
    CVLog::flush();
    // Windows and the objects holding them go while the application object still exists.
    MainWindow::destroy();
    SharedInstances::resetAll();
    return status;
}

// Ends the process once the application object is gone. Qt Multimedia's device list and
// GStreamer's PulseAudio sink keep libpulse threads running for the life of the process, and an
// ordinary exit tears the libraries down (libpulse's own state included) under those threads: once
// in a while one of them then aborts the process on what it finds. By here everything of ours is
// saved, so the process ends without that teardown, once the work still queued is on disk.
[[noreturn]] void endProcess(int status) {
    Async::waitForUtilityWork();
    HubClient::waitForFileWork();
    CVLog::flush();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The leak check an ordinary exit would have made.
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}

} // namespace

int main(int argc, char** argv) {
    // Packagers and users ask the version without a desktop session; answer before any display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            const QString line =
                QStringLiteral("Corvalen ") +
                AppVersion::text(QStringLiteral(CORVALEN_VERSION), QStringLiteral(CORVALEN_BUILD));
            std::printf("%s\n", line.toUtf8().constData());
            return 0;
        }
    }
    if (const char* word = commandWord(argc, argv))
        return sendCommand(argc, argv, word);
    // Before anything else that starts threads: it may start this program again under the speech
    // runtime's threading. Not for the version or a command, which run no speech code: a second
    // start of the whole program would stand between a released key and the end of its take.
    ThreadPolicy::applyAtStart(argv);
    // Under Wayland our windows stay on Xwayland: the HUD keeps its placement there and never
    // takes the focus, which Wayland leaves to the compositor.
    const bool platformNamed =
        std::any_of(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "-platform") == 0; });
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && !qEnvironmentVariableIsEmpty("DISPLAY") &&
        !qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !platformNamed)
        qputenv("QT_QPA_PLATFORM", "xcb");
    // Without a display Qt's platform plugin aborts with advice to reinstall, which misleads.
    if (!GraphicalSession::displayReachable(argc, argv)) {
        std::fprintf(stderr, "%s\n", GraphicalSession::noDisplaySentence());
        return 1;
    }
    endProcess(runApplication(argc, argv));
}
