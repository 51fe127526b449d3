#include "UI/AuxWindows.h"

#include "App/ServiceStandIns.h"
#include "Platform/WindowSystem.h"
#include "Support/CVLog.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "UI/AboutView.h"
#include "UI/FeedbackView.h"
#include "UI/MainWindowCloser.h"
#include "UI/WhatsNewView.h"
#include "Updates/UpdateView.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QHash>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// A fixed-width window whose close button only hides it; the registry decides its fate.
class AuxWindow : public QWidget {
public:
    AuxWindow(const QString& id, const QString& title, int width, QWidget* content)
        : QWidget(nullptr,
                  Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
        // An empty title would show the program's name anyway; say it as the product does.
        setWindowTitle(title.isEmpty() ? QStringLiteral("Corvalen") : title);
        setWindowRole(id);
        setObjectName(id);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        content->setParent(this);
        layout->addWidget(content);
        m_content = content;
        m_width = width;
        // The taskbar entry follows the preference at once, also while the window is shown.
        connect(&Preferences::standard(), &Preferences::changed, this, [this](const QString& key) {
            if (key == QLatin1String(PreferenceKeys::showApplicationInDockKey))
                WindowSystem::shared().setSkipTaskbar(this, !PreferenceKeys::showApplicationInDock());
        });
    }
    // A content of fixed size (the feedback form) asks for less than it needs in its size hint;
    // its minimum height is what it must have, or its footer is cut off.
    int fittingHeight() const {
        const int hint = m_content->hasHeightForWidth() ? m_content->heightForWidth(m_width)
                                                        : m_content->sizeHint().height();
        return std::max(hint, m_content->minimumHeight());
    }
    int contentWidth() const { return m_width; }

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        hide();
    }

private:
    QWidget* m_content;
    int m_width;
};

struct Registry {
    QHash<QString, QPointer<AuxWindow>> windows;
    const QStringList rebuiltOnOpen{QStringLiteral("feedback"), QStringLiteral("update")};
};

Registry& registry() {
    static Registry r;
    return r;
}

// Sizes and places a window as new: on the screen under the pointer (else the primary).
void place(AuxWindow* window) {
    QList<QRect> screens;
    int primary = -1;
    const QList<QScreen*> all = QGuiApplication::screens();
    for (qsizetype i = 0; i < all.size(); ++i) {
        screens.append(all[i]->geometry());
        if (all[i] == QGuiApplication::primaryScreen())
            primary = static_cast<int>(i);
    }
    const std::optional<int> chosen = AuxWindows::screenFor(QCursor::pos(), screens, primary);
    const std::optional<QRect> area =
        chosen ? std::optional<QRect>(all[*chosen]->availableGeometry()) : std::nullopt;
    const QSize size(window->contentWidth(), AuxWindows::contentHeight(window->fittingHeight(), area));
    window->setFixedSize(size);
    if (area) {
        window->setGeometry(QRect(AuxWindows::origin(*area, size), size));
    }
}

void bringForward(AuxWindow* window) {
    if (!window->isVisible())
        WindowSystem::shared().setSkipTaskbar(window, !PreferenceKeys::showApplicationInDock());
    window->show();
    window->raise();
    WindowSystem::shared().activate(window);
}

} // namespace

std::optional<int> AuxWindows::screenFor(const QPoint& pointer, const QList<QRect>& screens, int primary) {
    for (qsizetype i = 0; i < screens.size(); ++i)
        if (screens[i].contains(pointer))
            return static_cast<int>(i);
    if (primary >= 0 && primary < screens.size())
        return primary;
    return std::nullopt;
}

int AuxWindows::contentHeight(int fittingHeight, const std::optional<QRect>& workArea) {
    if (workArea)
        return std::min(workArea->height() - 40, fittingHeight);
    return std::min(fittingHeight, 760);
}

QPoint AuxWindows::origin(const QRect& workArea, const QSize& frame) {
    // y grows downwards here: one third of the free height above the window, two thirds below.
    const int x = workArea.x() + (workArea.width() - frame.width()) / 2;
    const int y = workArea.y() + (workArea.height() - frame.height()) / 3;
    return {x, y};
}

void AuxWindows::show(const QString& id, const QString& title, int width,
                      const std::function<QWidget*()>& content) {
    Registry& r = registry();
    CVLog::emit(QStringLiteral("window: %1 shown").arg(id));
    QPointer<AuxWindow> existing = r.windows.value(id);
    if (existing && (existing->isVisible() || !r.rebuiltOnOpen.contains(id))) {
        // A hidden window is not moved by the window manager when its display goes; one left off
        // every screen is placed as a new one.
        if (!existing->isVisible()) {
            const QList<QRectF> areas = MainWindowCloser::workAreas();
            const QRectF frame(existing->geometry());
            const bool onScreen = std::any_of(areas.begin(), areas.end(),
                                              [&](const QRectF& area) { return frame.intersects(area); });
            if (!areas.isEmpty() && !onScreen)
                place(existing);
        }
        bringForward(existing);
        return;
    }
    auto* window = new AuxWindow(id, title, width, content());
    place(window);
    if (existing) {
        existing->hide();
        existing->deleteLater();
    }
    r.windows.insert(id, window);
    bringForward(window);
}

void AuxWindows::showWhatsNew() {
    show(QStringLiteral("whatsnew"), {}, WhatsNewView::contentWidth, [] { return new WhatsNewView; });
}

void AuxWindows::showAbout() {
    show(QStringLiteral("about"), {}, AboutView::contentWidth, [] { return new AboutView; });
}

void AuxWindows::showFeedback() {
    show(QStringLiteral("feedback"), QStringLiteral("Feedback"), FeedbackView::contentWidth,
         [] { return new FeedbackView; });
}

void AuxWindows::showUpdate(const QString& version) {
    show(QStringLiteral("update"), {}, UpdateView::contentWidth,
         [version] { return new UpdateView(version); });
}

void AuxWindows::close(const QString& id) {
    QPointer<AuxWindow> window = registry().windows.take(id);
    if (!window)
        return;
    window->hide();
    window->deleteLater();
}

QWidget* AuxWindows::window(const QString& id) {
    return registry().windows.value(id);
}

void AuxWindows::destroyAll() {
    for (const QPointer<AuxWindow>& window : std::as_const(registry().windows))
        delete window.data();
    registry().windows.clear();
}
