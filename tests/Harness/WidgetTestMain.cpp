#include "Harness/TestEnvironment.h"

#include <QApplication>
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>

// The main of test programs that need widgets: like TestMain, with a QApplication on Qt's
// offscreen platform, so no display is needed.
int main(int argc, char** argv) {
    QTemporaryDir scratch;
    pointHomeFoldersAt(scratch.path().toStdString());
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
