#pragma once

#include <QList>
#include <QPoint>
#include <QRectF>
#include <QString>
#include <optional>

class QWidget;

// Brings a window back from off every display. Screen rectangles are the work areas (the screen
// without panels and docks) in Qt's coordinates, where y grows downwards. Main thread.
class MainWindowCloser {
public:
    // The new top-left corner for a window frame that meets none of the screens, or nothing when
    // it meets one. A window that fits is centred in `home`; one wider than `home` gets its left
    // edge, one taller its top edge (title bar and close button stay reachable).
    static std::optional<QPoint> recenteredOrigin(const QRectF& frame, const QList<QRectF>& screens,
                                                  const QRectF& home);
    // Moves the window (size unchanged) when it lies off every screen's work area and logs the
    // old corner; with no screens it stays. Returns whether it moved.
    static bool clampOnScreen(QWidget* window);
    // "main window restored off every display at X,Y — recentered", whole numbers towards zero.
    static QString offScreenLine(const QPointF& origin);
    // Every screen's work area, and the primary's (or the first's) as home; none without screens.
    static QList<QRectF> workAreas();
    static std::optional<QRectF> homeArea();
};
