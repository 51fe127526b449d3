#pragma once

#include "Platform/Workspace.h"

// The freedesktop.org way: QDesktopServices (xdg-open) for addresses, the file manager's
// org.freedesktop.FileManager1.ShowItems on the session bus for a file, else its folder opened.
class DesktopWorkspace : public Workspace {
public:
    void openUrl(const QUrl& url) override;
    void reveal(const std::filesystem::path& item) override;
};
