#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What a desktop tool (xdotool, xclip, wl-paste, …) left: its exit code (-1 when it could not
// start, crashed or ran out of time) and what it wrote on standard output.
struct ToolResult {
    int exitCode = -1;
    QByteArray output;
};

// Runs a program to its end (at most `timeoutMs`), feeding it `input`, while this process keeps
// handling its events: the tool may be reading a clipboard this process serves.
ToolResult runTool(const QString& program, const QStringList& arguments, const QByteArray& input = {},
                   int timeoutMs = 10000);
