#pragma once

#include "Platform/Workspace.h"

#include <QList>
#include <QUrl>
#include <filesystem>
#include <vector>

// Records the addresses opened and the items revealed.
class FakeWorkspace : public Workspace {
public:
    FakeWorkspace() { Workspace::setShared(this); }
    ~FakeWorkspace() override { Workspace::setShared(nullptr); }

    void openUrl(const QUrl& url) override { opened.append(url); }
    void reveal(const std::filesystem::path& item) override { revealed.push_back(item); }

    QList<QUrl> opened;
    std::vector<std::filesystem::path> revealed;
};
