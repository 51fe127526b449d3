#include "Harness/TestEnvironment.h"

#include "Persistence/Paths.h"
#include "Support/CVLog.h"
#include "Support/SharedInstances.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <cstdlib>
#include <fstream>
#include <iterator>

void TestEnvironment::SetUp() {
    ASSERT_TRUE(m_folder.isValid());
    const std::filesystem::path root = m_folder.path().toStdString();
    std::filesystem::create_directories(root / "home");
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    resetSharedInstances();
}

void TestEnvironment::TearDown() {
    // Work the test left queued for the event loop runs now: a cancelled wait resumes its
    // coroutine from there, and would otherwise stay suspended past the test.
    if (QCoreApplication::instance())
        QCoreApplication::processEvents();
    // Lines still queued would land in the next test's folder.
    CVLog::flush();
    resetSharedInstances();
}

void TestEnvironment::resetSharedInstances() {
    SharedInstances::resetAll();
}

std::filesystem::path TestEnvironment::home() const {
    return std::filesystem::path(m_folder.path().toStdString()) / "home";
}
std::filesystem::path TestEnvironment::configHome() const {
    return std::filesystem::path(m_folder.path().toStdString()) / "config";
}
std::filesystem::path TestEnvironment::dataHome() const {
    return std::filesystem::path(m_folder.path().toStdString()) / "data";
}
std::filesystem::path TestEnvironment::defaultDataRoot() const {
    return dataHome() / "Corvalen";
}

void pointHomeFoldersAt(const std::filesystem::path& root) {
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
}

std::filesystem::path deepFolder(const std::filesystem::path& base, std::string_view tail, size_t length) {
    std::string folder = base.string();
    while (folder.size() + tail.size() + 1 + 200 < length)
        folder += "/" + std::string(200, 'd');
    // Not `"/" + std::string(...)`: g++ 12 at -O3 reports a false -Wrestrict inside std::string's
    // _M_replace for it (GCC bug 105329).
    const size_t last = length - tail.size() - folder.size() - 1;
    folder.append(1, '/').append(last, 'e');
    std::filesystem::create_directories(folder);
    return folder;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeText(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return condition();
        QTest::qWait(10);
    }
    return true;
}

std::string TestEnvironment::appLog() {
    CVLog::flush();
    return readText(Paths::logsFolder() / "corvalen.log");
}

void TestEnvironment::clearAppLog() {
    CVLog::flush();
    std::error_code ignored;
    std::filesystem::remove(Paths::logsFolder() / "corvalen.log", ignored);
}
