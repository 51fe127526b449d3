#pragma once

#include <QObject>

class QWidget;

// What the application asks of the desktop's window manager for its own windows. The X11
// implementation speaks EWMH; where there is no X11 connection (tests on the offscreen platform)
// every request is a no-op and a compositor counts as present.
class WindowSystem : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    static WindowSystem& shared();
    // Tests put a double in place; null restores the real one.
    static void setShared(WindowSystem* windowSystem);

    // Before the window is first mapped: above other windows, no taskbar or pager entry, on
    // every desktop.
    virtual void prepareOverlay(QWidget* window) = 0;
    // Whether pointer events pass through the window to the windows below (an empty input shape).
    virtual void setClickThrough(QWidget* window, bool through) = 0;
    // Whether the window gets a taskbar entry; applied before it is next mapped.
    virtual void setSkipTaskbar(QWidget* window, bool skip) = 0;
    // Asks the window manager to bring the window forward and focus it (as a pager would).
    virtual void activate(QWidget* window) = 0;
    // Whether a compositing manager runs (translucency and shadows show).
    virtual bool compositorActive() const = 0;
    // Whether an XEmbed system tray owns the tray selection.
    virtual bool xembedTrayPresent() const = 0;

Q_SIGNALS:
    // The user switched to another desktop.
    void currentDesktopChanged();
};
