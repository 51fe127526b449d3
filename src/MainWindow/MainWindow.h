#pragma once

#include "MainWindow/SidebarSection.h"

#include <QRect>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

class MainRootView;

// The one main window, made on first use and never destroyed while the application runs: its
// close button, Ctrl+W and the window manager's close only hide it. Its frame is kept in the
// preference "mainWindowFrame" and put back on a screen when it lies off every one. Main thread.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr QSize initialSize{980, 640};
    static constexpr char frameKey[] = "mainWindowFrame";

    // The window, or null until it is first made.
    static MainWindow* window();
    // Selects the section when given and different, makes the window on first use, and brings it
    // forward: a hidden window lying off every screen comes back on the primary one first.
    static void show(std::optional<SidebarSection> section = std::nullopt);
    // Run each time the window is hidden by a close (the first-hide notice).
    static void setOnHide(std::function<void()> onHide);
    // Saves the frame and drops the window (at quit; tests).
    static void destroy();

    // The frame stored in the preference, or nothing when absent or not a sensible rectangle.
    static std::optional<QRect> savedFrame();
    void saveFrame();

    MainRootView* rootView() const { return m_root; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    MainWindow();
    void applyInitialFrame();

    MainRootView* m_root;
    QTimer m_saveTimer;
};
