#pragma once

#include <QUrl>
#include <filesystem>

// Opening addresses and showing files in the desktop's own programs. Failures are not reported:
// the desktop tells the user itself when no program takes the address. Main thread.
class Workspace {
public:
    virtual ~Workspace() = default;

    static Workspace& shared();
    // Tests put a double in place; null restores the real one.
    static void setShared(Workspace* workspace);

    // The desktop's handler for the address (xdg-open): the browser, the mail program, ….
    virtual void openUrl(const QUrl& url) = 0;
    // A file manager window with the item selected, or the item's folder when no file manager
    // offers that.
    virtual void reveal(const std::filesystem::path& item) = 0;
};
