// Runs one installation as the application would, in a process of its own, so the swap script can
// wait for it to end: update_install_harness APP PUBLIC_KEY_FILE VERSION TEMP_ROOT
// (the web service is CORVALEN_SERVICE_URL).
// Exits 0 when the installer handed over and quit; otherwise prints the failure and exits 1.
#include "Updates/UpdateInstaller.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: update_install_harness APP KEY VERSION TEMP\n");
        return 2;
    }
    QFile keyFile(QString::fromLocal8Bit(argv[2]));
    if (!keyFile.open(QIODevice::ReadOnly))
        return 2;
    UpdateInstaller::Setup setup;
    setup.app = argv[1];
    setup.installKind = QStringLiteral("release");
    setup.publicKey = QString::fromUtf8(keyFile.readAll());
    setup.temporaryRoot = argv[4];
    bool handedOver = false;
    setup.quit = [&handedOver] {
        handedOver = true;
        QCoreApplication::exit(0);
    };
    UpdateInstaller installer(setup);
    QObject::connect(&installer, &UpdateInstaller::phaseChanged, &app, [&installer] {
        if (installer.phase().kind == UpdateInstaller::Phase::Kind::failed) {
            std::printf("%s\n", installer.phase().failure.toUtf8().constData());
            QCoreApplication::exit(1);
        }
    });
    installer.install(QString::fromUtf8(argv[3]));
    const int status = app.exec();
    return handedOver ? 0 : (status == 0 ? 1 : status);
}
