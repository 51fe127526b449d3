#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

// The 7-point accent dot of the recording pill, pulsing between full and dimmed (0.45, scaled
// 0.8) with an ease-in-out of 0.8 s each way, for as long as it is shown.
class RecordingDot : public QWidget {
    Q_OBJECT

public:
    explicit RecordingDot(QWidget* parent = nullptr);

    // 0 = full, 1 = dimmed, at `elapsedMs` into the pulse.
    static double dimAmount(qint64 elapsedMs);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QElapsedTimer m_clock;
    QTimer m_frames;
};
