#include "Persistence/Paths.h"
#include "Persistence/Store.h"
#include "Support/CVLog.h"

#include <QApplication>

// Until the tray shell exists the program prepares the data folder, loads and repairs the
// settings and modes, writes its first log line and exits.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvalen"));
    QApplication::setApplicationVersion(QStringLiteral(CORVALEN_VERSION));

    Store::shared();
    CVLog::emit("app: launched, version " CORVALEN_VERSION ", data folder " + Paths::dataRoot().string());
    CVLog::flush();
    return 0;
}
