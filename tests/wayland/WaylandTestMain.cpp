#include "Harness/TestEnvironment.h"

#include <QGuiApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// A QGuiApplication, since a compositor without data control leaves the clipboard to Qt. It is on
// the offscreen platform unless told otherwise: the facilities under test use a connection of
// their own, and the windows the tests type into are separate programs.
int main(int argc, char** argv) {
    QTemporaryDir scratch;
    pointHomeFoldersAt(scratch.path().toStdString());
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
