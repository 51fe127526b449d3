#pragma once

#include "MainWindow/SidebarSection.h"

#include <QWidget>
#include <functional>
#include <optional>

// The one main window. For now a plain 980 × 640 window titled "Corvalen" that shows the mark and
// the selected section; its pages come later. Closing it hides it. Main thread.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    // The window, or null until it is first made.
    static MainWindow* window();
    // Selects the section when given and different, makes the window on first use, and brings it
    // forward.
    static void show(std::optional<SidebarSection> section = std::nullopt);
    // Run each time the close button hides the window (the first-hide notice).
    static void setOnHide(std::function<void()> onHide);
    // Drops the window (tests).
    static void destroy();

protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    MainWindow();
};
