#include "MainWindow/MainWindow.h"

#include "Platform/WindowSystem.h"
#include "State/AppState.h"
#include "Support/PreferenceKeys.h"
#include "UI/DS.h"
#include "UI/LogoMark.h"

#include <QCloseEvent>
#include <QPainter>

namespace {
MainWindow* s_window = nullptr;
std::function<void()> s_onHide;
} // namespace

MainWindow::MainWindow() : QWidget(nullptr, Qt::Window) {
    setWindowTitle(QStringLiteral("Corvalen"));
    resize(980, 640);
    connect(&AppState::shared(), &AppState::mainSectionChanged, this, qOverload<>(&QWidget::update));
}

MainWindow* MainWindow::window() {
    return s_window;
}

void MainWindow::show(std::optional<SidebarSection> section) {
    if (section && *section != AppState::shared().mainSection())
        AppState::shared().setMainSection(*section);
    if (!s_window)
        s_window = new MainWindow();
    // Without a taskbar icon the application lives in the tray only; set before each mapping.
    if (!s_window->isVisible())
        WindowSystem::shared().setSkipTaskbar(s_window, !PreferenceKeys::showApplicationInDock());
    s_window->QWidget::show();
    s_window->raise();
    WindowSystem::shared().activate(s_window);
}

void MainWindow::setOnHide(std::function<void()> onHide) {
    s_onHide = std::move(onHide);
}

void MainWindow::destroy() {
    delete s_window;
    s_window = nullptr;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
    if (s_onHide)
        s_onHide();
}

void MainWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), DS::bg.resolve());
    LogoMark::paint(painter, QRectF(40, 40, 40, 40), false, DS::ink.resolve());
    painter.setPen(DS::ink.resolve());
    painter.setFont(DS::Text::title.font());
    painter.drawText(QRectF(96, 40, 600, 40), Qt::AlignVCenter, QStringLiteral("Corvalen"));
    painter.setPen(DS::ink3.resolve());
    painter.setFont(DS::Text::bodyS.font());
    painter.drawText(QRectF(96, 80, 800, 24), Qt::AlignVCenter,
                     SidebarSections::rawValue(AppState::shared().mainSection()));
}
