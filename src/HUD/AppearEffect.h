#pragma once

#include <QGraphicsEffect>

// How a piece of HUD content comes and goes: it fades, and may grow from a scale about its centre.
// `progress` 0 is gone, 1 in place; a spring may carry it a little past 1, which grows the piece a
// little past full size (its opacity stays at most 1).
class AppearEffect : public QGraphicsEffect {
    Q_OBJECT

public:
    explicit AppearEffect(double fromScale, QObject* parent = nullptr);

    void setProgress(double progress);
    double progress() const { return m_progress; }
    double opacity() const;
    double scale() const;
    double fromScale() const { return m_fromScale; }

    // The effect a widget carries, if it is one of these.
    static AppearEffect* of(const QWidget* widget);

protected:
    void draw(QPainter* painter) override;

private:
    double m_fromScale;
    double m_progress = 1;
};
