#include "Harness/TestEnvironment.h"
#include "Speech/ThreadPolicy.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>

// Before anything can touch a home folder, point HOME and the XDG folders at a throw-away place,
// so even a test that forgets its fixture never reaches the real user's files.
int main(int argc, char** argv) {
    // Before anything else, as the application and the command-line tools do: the speech runtime's
    // threads get their wait policy here, so a test run by hand behaves as under ctest.
    ThreadPolicy::applyAtStart(argv);
    QTemporaryDir scratch;
    pointHomeFoldersAt(scratch.path().toStdString());

    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
