#include "MainWindow/MainWindow.h"

#include "MainWindow/MainRootView.h"
#include "Platform/WindowSystem.h"
#include "State/AppState.h"
#include "Support/CVLog.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "UI/MainWindowCloser.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

namespace {
MainWindow* s_window = nullptr;
std::function<void()> s_onHide;

// Coordinates beyond any real desktop are a damaged preference, not a frame.
constexpr qint64 coordinateLimit = 1'000'000;
} // namespace

MainWindow::MainWindow() : QWidget(nullptr, Qt::Window), m_root(new MainRootView(this)) {
    setWindowTitle(QStringLiteral("Corvalen"));
    setWindowRole(QStringLiteral("main"));
    setObjectName(QStringLiteral("main"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_root);

    auto* hide = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    connect(hide, &QShortcut::activated, this, [this] { close(); });
    auto* settings = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), this);
    connect(settings, &QShortcut::activated, this, [] { MainWindow::show(SidebarSection::settings); });

    m_saveTimer.setSingleShot(true);
    m_saveTimer.setInterval(500);
    connect(&m_saveTimer, &QTimer::timeout, this, [this] { saveFrame(); });

    // The taskbar entry follows the preference at once, also while the window is shown.
    connect(&Preferences::standard(), &Preferences::changed, this, [this](const QString& key) {
        if (key == QLatin1String(PreferenceKeys::showApplicationInDockKey))
            WindowSystem::shared().setSkipTaskbar(this, !PreferenceKeys::showApplicationInDock());
    });
    applyInitialFrame();
}

void MainWindow::applyInitialFrame() {
    if (const std::optional<QRect> saved = savedFrame()) {
        setGeometry(*saved);
    } else if (const std::optional<QRectF> home = MainWindowCloser::homeArea()) {
        // Centred in the work area, by the same rule that keeps a large window's title bar on
        // screen: no placement is on a screen yet, so the rule always places it.
        const QPoint origin =
            MainWindowCloser::recenteredOrigin(QRectF(QPointF(), QSizeF(initialSize)), {}, *home).value();
        setGeometry(QRect(origin, initialSize));
    } else {
        resize(initialSize);
    }
    MainWindowCloser::clampOnScreen(this);
}

std::optional<QRect> MainWindow::savedFrame() {
    const std::optional<Preferences::Json> value = Preferences::standard().value(QLatin1String(frameKey));
    if (!value || !value->is_object())
        return std::nullopt;
    qint64 numbers[4] = {};
    const char* keys[4] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
        const auto found = value->find(keys[i]);
        if (found == value->end() || !found->is_number_integer())
            return std::nullopt;
        numbers[i] = found->get<qint64>();
        if (numbers[i] < -coordinateLimit || numbers[i] > coordinateLimit)
            return std::nullopt;
    }
    if (numbers[2] <= 0 || numbers[3] <= 0)
        return std::nullopt;
    return QRect(static_cast<int>(numbers[0]), static_cast<int>(numbers[1]), static_cast<int>(numbers[2]),
                 static_cast<int>(numbers[3]));
}

void MainWindow::saveFrame() {
    m_saveTimer.stop();
    const QRect frame = geometry();
    Preferences::standard().set(QLatin1String(frameKey), Preferences::Json{{"x", frame.x()},
                                                                           {"y", frame.y()},
                                                                           {"width", frame.width()},
                                                                           {"height", frame.height()}});
}

MainWindow* MainWindow::window() {
    return s_window;
}

void MainWindow::show(std::optional<SidebarSection> section) {
    if (section && *section != AppState::shared().mainSection())
        AppState::shared().setMainSection(*section);
    if (!s_window)
        s_window = new MainWindow();
    if (!s_window->isVisible()) {
        // The window manager leaves a hidden window where it was, so one left on a display that
        // has since gone would come back where nobody sees it.
        MainWindowCloser::clampOnScreen(s_window);
        // Without a taskbar icon the application lives in the tray only; set before each mapping.
        WindowSystem::shared().setSkipTaskbar(s_window, !PreferenceKeys::showApplicationInDock());
    }
    if (s_window->isMinimized())
        s_window->setWindowState(s_window->windowState() & ~Qt::WindowMinimized);
    s_window->QWidget::show();
    s_window->raise();
    WindowSystem::shared().activate(s_window);
}

void MainWindow::setOnHide(std::function<void()> onHide) {
    s_onHide = std::move(onHide);
}

void MainWindow::destroy() {
    if (s_window)
        s_window->saveFrame();
    delete s_window;
    s_window = nullptr;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    saveFrame();
    hide();
    if (s_onHide)
        s_onHide();
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (isVisible())
        m_saveTimer.start();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (isVisible())
        m_saveTimer.start();
}
