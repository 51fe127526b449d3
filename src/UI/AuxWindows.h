#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <functional>
#include <optional>

class QWidget;

// The one owner of the secondary windows ("whatsnew", "about", "feedback", "update"), each kept
// by its id so that asking again brings the same window forward. A closed "whatsnew" or "about"
// window comes back as it was; "feedback" and "update" are built afresh once closed. New windows
// open on the screen under the pointer, centred, a third of the free height above them.
// Main thread.
class AuxWindows {
public:
    static void showWhatsNew();
    static void showAbout();
    static void showFeedback();
    static void showUpdate(const QString& version);
    // Forgets the window, hides it and releases it with its content; an unknown id does nothing.
    static void close(const QString& id);

    // The registered window (shown or closed), or null.
    static QWidget* window(const QString& id);
    // Releases every window (at quit; tests).
    static void destroyAll();

    // The screen (index) whose rectangle holds the pointer, else the primary one; none without
    // screens.
    static std::optional<int> screenFor(const QPoint& pointer, const QList<QRect>& screens, int primary);
    // The content height: the fitting height, at most the work area's height less 40, or 760
    // without a screen.
    static int contentHeight(int fittingHeight, const std::optional<QRect>& workArea);
    // Centred across the work area with a third of the free height above the window.
    static QPoint origin(const QRect& workArea, const QSize& frame);

private:
    static void show(const QString& id, const QString& title, int width,
                     const std::function<QWidget*()>& content);
};
