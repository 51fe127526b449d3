#pragma once

#include <QTemporaryDir>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>

// Every test gets a fresh temporary HOME, XDG_CONFIG_HOME and XDG_DATA_HOME, and the shared
// instances (preferences, store, state) are dropped so they read the new folders. Nothing a test
// does reaches the real user's files.
class TestEnvironment : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path home() const;
    std::filesystem::path configHome() const;
    std::filesystem::path dataHome() const;
    // "Corvalen" inside the data home: the data root when nothing moves it.
    std::filesystem::path defaultDataRoot() const;

    static void resetSharedInstances();

    // The application log as written so far, every line queued before the call included;
    // clearAppLog() starts it afresh.
    static std::string appLog();
    static void clearAppLog();

private:
    QTemporaryDir m_folder;
};

// Points HOME, XDG_CONFIG_HOME and XDG_DATA_HOME into the folder: the test mains call it before
// anything can touch a home folder.
void pointHomeFoldersAt(const std::filesystem::path& root);

// Runs the event loop until the condition holds or the time is up; returns the condition's last
// value. Use it inside EXPECT_TRUE/ASSERT_TRUE (QTest's QTRY_ macros report to QTest, not here).
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000);

// A folder under base so deep that the folder followed by tail (which starts with "/") is exactly
// length characters long. Near the system's path limit (4095) a file there can still be written
// while a longer name beside it cannot: the one failure of a rename or a create that even root
// meets, for tests of what happens when such a step fails.
std::filesystem::path deepFolder(const std::filesystem::path& base, std::string_view tail, size_t length);

// Helpers for files in tests.
std::string readText(const std::filesystem::path& path);
void writeText(const std::filesystem::path& path, std::string_view text);
