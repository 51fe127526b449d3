#pragma once

#include <QString>
#include <optional>

// The third-party licence texts that ship with the program: installed in share/doc/corvalen of
// the program's prefix (<prefix>/bin/corvalen → <prefix>/share/doc/corvalen), and kept in the
// build folder for a development build run from there. Main thread or any thread; reads files.
class LicenseTexts {
public:
    // The folder holding the texts for a program in `programFolder`, or nothing when none is found.
    static std::optional<QString> folder(const QString& programFolder);
    // The same for the running program.
    static std::optional<QString> folder();
    // Every text of the folder, in file-name order, each under a line naming its file; empty when
    // the folder holds none.
    static QString combined(const QString& folder);
};
