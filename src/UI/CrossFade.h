#pragma once

#include <QPixmap>
#include <QWidget>

class QVariantAnimation;

// Cross-fades a widget into its new content: taken just before the content changes, a picture of
// the old look covers the widget and fades out with DS.Motion.reveal while the new content shows
// beneath it, so the two blend. It removes itself when done; a new fade over the same widget
// starts from what is on screen at that moment. Main thread.
class CrossFade : public QWidget {
    Q_OBJECT

public:
    // Covers `target` with its current look; null, and nothing to see, while `target` is not on
    // screen (nobody would see the old content).
    static CrossFade* begin(QWidget* target);
    // The running fade over `target`, or null.
    static CrossFade* over(QWidget* target);

    // The old look's opacity: 1 at the start, 0 at the end.
    double opacity() const { return m_opacity; }
    QVariantAnimation* animation() const { return m_animation; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    CrossFade(QWidget* target, const QPixmap& oldLook);

    QPixmap m_oldLook;
    double m_opacity = 1;
    QVariantAnimation* m_animation;
};
