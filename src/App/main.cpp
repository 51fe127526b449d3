#include "App/AppDelegate.h"
#include "App/QuitSignals.h"
#include "App/SingleInstance.h"
#include "App/TestHooks.h"
#include "BuildInfo.h"
#include "MainWindow/MainWindow.h"
#include "Platform/GraphicalSession.h"
#include "Speech/ThreadPolicy.h"
#include "Support/AppVersion.h"
#include "Support/CVLog.h"
#include "Support/SharedInstances.h"

#include <QApplication>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    // Before anything else: it may start this program again under the speech runtime's threading.
    ThreadPolicy::applyAtStart(argv);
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
    // Without a display Qt's platform plugin aborts with advice to reinstall, which misleads.
    if (!GraphicalSession::displayReachable(argc, argv)) {
        std::fprintf(stderr, "%s\n", GraphicalSession::noDisplaySentence());
        return 1;
    }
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
        return hooks ? TestHooks::run(line) : QStringLiteral("error: unknown command");
    });

    CVLog::emit(QStringLiteral("app: launched, version " CORVALEN_VERSION));
    delegate.applicationDidFinishLaunching();
    const int status = QApplication::exec();
    delegate.applicationWillTerminate();
    CVLog::emit(QStringLiteral("app: quit"));
    CVLog::flush();
    // Windows and the objects holding them go while the application object still exists.
    MainWindow::destroy();
    SharedInstances::resetAll();
    return status;
}
