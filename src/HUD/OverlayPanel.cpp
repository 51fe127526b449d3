#include "HUD/OverlayPanel.h"

#include "Platform/WindowSystem.h"

#include <QWindow>

OverlayPanel::OverlayPanel(const QRect& contentRect)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_AlwaysShowToolTips);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(contentRect);
    connect(&WindowSystem::shared(), &WindowSystem::currentDesktopChanged, this, [this] {
        if (isVisible())
            raise();
    });
}

void OverlayPanel::setClickThrough(bool through) {
    if (through == m_clickThrough)
        return;
    m_clickThrough = through;
    // Window managers that frame every window (openbox among them) keep their frame's input
    // region when the client's is emptied, so a click-through window bypasses the window manager
    // altogether; it then has no frame, never gets focus, and stays on every desktop by itself.
    // Changing the flag remakes the native window, which hides it: show it again.
    const bool wasVisible = isVisible();
    setWindowFlag(Qt::X11BypassWindowManagerHint, through);
    if (wasVisible)
        show();
}

void OverlayPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Runs before the window is mapped; the window manager forgets the states at each unmap.
    WindowSystem::shared().prepareOverlay(this);
    WindowSystem::shared().setClickThrough(this, m_clickThrough);
}
