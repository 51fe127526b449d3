#include "Speech/ThreadPolicy.h"

#include <QApplication>
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>

// The twin of X11TestMain for programs that show widgets on the test display: the same throw-away
// HOME and XDG folders, with a QApplication instead of a QGuiApplication.
int main(int argc, char** argv) {
    // Before anything else, as the application and the command-line tools do: the speech runtime's
    // threads get their wait policy here, so a test run by hand behaves as under ctest.
    ThreadPolicy::applyAtStart(argv);
    QTemporaryDir scratch;
    const QByteArray root = scratch.path().toUtf8();
    setenv("HOME", root.constData(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
    setenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb", 1);

    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
