#include "Harness/TestEnvironment.h"
#include "Speech/ThreadPolicy.h"

#include <QApplication>
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>

// Read by LeakSanitizer in a sanitised build, beside any suppressions file a program is given.
// Widgets may start Qt's D-Bus thread (portals, the file manager), which Qt leaves running at
// exit; the buffer libdbus is reading into is then reported. None of our code owns it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

// The main of test programs that need widgets: like TestMain, with a QApplication on Qt's
// offscreen platform, so no display is needed.
int main(int argc, char** argv) {
    // Before anything else, as the application and the command-line tools do: the speech runtime's
    // threads get their wait policy here, so a test run by hand behaves as under ctest.
    ThreadPolicy::applyAtStart(argv);
    QTemporaryDir scratch;
    pointHomeFoldersAt(scratch.path().toStdString());
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
