#pragma once

#include <QWidget>

// A frameless floating window that never takes focus from the window the user types into: a
// tool window above the others, on every desktop, without taskbar or pager entry, shown without
// activation. After a desktop switch a visible panel is raised again. The recording HUD and the
// coding-agent panel are both made from it.
class OverlayPanel : public QWidget {
    Q_OBJECT

public:
    explicit OverlayPanel(const QRect& contentRect);

    // Whether the pointer passes through to the windows below (set live on the native window).
    void setClickThrough(bool through);
    bool isClickThrough() const { return m_clickThrough; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool m_clickThrough = false;
    bool m_prepared = false;
};

// The recording HUD's window.
class RecordingPanel : public OverlayPanel {
    Q_OBJECT

public:
    using OverlayPanel::OverlayPanel;
};
