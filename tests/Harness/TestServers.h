#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Helpers for the tests' stand-in servers: Python scripts that print their port line at start
// and log each request as one JSON object per line.

// Starts the script with Debian's own interpreter (a version manager's shim on PATH costs a
// second per start) and returns the first line it prints, trimmed; empty when it did not start.
inline QByteArray startPythonServer(QProcess& process, const QString& script, const QStringList& arguments) {
    const bool systemPython = std::filesystem::exists("/usr/bin/python3");
    process.setProgram(systemPython ? QStringLiteral("/usr/bin/python3") : QStringLiteral("python3"));
    process.setArguments(QStringList{script} + arguments);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    if (!process.waitForStarted(10'000))
        return {};
    QByteArray line;
    while (!line.contains('\n') && process.waitForReadyRead(10'000))
        line += process.readAllStandardOutput();
    return line.trimmed();
}

// The JSON objects of a file written one per line.
inline std::vector<nlohmann::json> readJsonLines(const std::filesystem::path& file) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(nlohmann::json::parse(line));
    return lines;
}
