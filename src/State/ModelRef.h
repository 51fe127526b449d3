#pragma once

#include "State/ParakeetVersion.h"

#include <QString>
#include <filesystem>

// What a speech engine must load. Equal when the case and its payload are equal.
struct ModelRef {
    enum class Case { huggingFace, localFolder, parakeet, cohere };

    Case kind = Case::cohere;
    QString repo;                 // huggingFace
    QString variant;              // huggingFace
    std::filesystem::path folder; // localFolder
    ParakeetVersion version = ParakeetVersion::v3;

    static ModelRef huggingFace(QString repo, QString variant);
    static ModelRef localFolder(std::filesystem::path folder);
    static ModelRef parakeet(ParakeetVersion version);
    static ModelRef cohere();

    bool operator==(const ModelRef& other) const;
};

// For log lines and test failure messages.
QString describe(const ModelRef& ref);
