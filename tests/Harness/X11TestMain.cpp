#include "Speech/ThreadPolicy.h"

#include <QGuiApplication>
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>

// The main of the test programs that need an X display: like the shared one (throw-away HOME
// and XDG folders first), but with a QGuiApplication on the xcb platform so the clipboard is
// the X11 clipboard. Without DISPLAY it runs offscreen and the X11 fixtures skip.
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

    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
