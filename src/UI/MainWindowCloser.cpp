#include "UI/MainWindowCloser.h"

#include "Support/CVLog.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>

std::optional<QPoint> MainWindowCloser::recenteredOrigin(const QRectF& frame, const QList<QRectF>& screens,
                                                         const QRectF& home) {
    // Touching edges do not count as meeting a screen, as with an empty overlap.
    for (const QRectF& screen : screens)
        if (frame.intersects(screen))
            return std::nullopt;
    const double w = frame.width();
    const double h = frame.height();
    const double x =
        std::min(std::max(home.left(), home.center().x() - w / 2), std::max(home.left(), home.right() - w));
    // With y growing downwards the same rule puts a window taller than home at home's top.
    const double y =
        std::min(std::max(home.top(), home.center().y() - h / 2), std::max(home.top(), home.bottom() - h));
    return QPoint(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

QString MainWindowCloser::offScreenLine(const QPointF& origin) {
    return QStringLiteral("main window restored off every display at %1,%2 — recentered")
        .arg(static_cast<qint64>(std::trunc(origin.x())))
        .arg(static_cast<qint64>(std::trunc(origin.y())));
}

QList<QRectF> MainWindowCloser::workAreas() {
    QList<QRectF> areas;
    for (const QScreen* screen : QGuiApplication::screens())
        areas.append(QRectF(screen->availableGeometry()));
    return areas;
}

std::optional<QRectF> MainWindowCloser::homeArea() {
    if (const QScreen* primary = QGuiApplication::primaryScreen())
        return QRectF(primary->availableGeometry());
    const QList<QRectF> areas = workAreas();
    if (areas.isEmpty())
        return std::nullopt;
    return areas.first();
}

bool MainWindowCloser::clampOnScreen(QWidget* window) {
    const QList<QRectF> areas = workAreas();
    const std::optional<QRectF> home = homeArea();
    if (areas.isEmpty() || !home)
        return false;
    const QRect frame = window->geometry();
    const std::optional<QPoint> origin = recenteredOrigin(QRectF(frame), areas, *home);
    if (!origin)
        return false;
    CVLog::emit(offScreenLine(frame.topLeft()));
    window->setGeometry(QRect(*origin, frame.size()));
    return true;
}
