#pragma once

#include "Engine/HotkeyRecorder.h"

#include <QTimer>
#include <QWidget>
#include <functional>

// The capsule that shows a named global shortcut and records a new one. A click starts capturing:
// the grabs are released (so the chord we hold ourselves reaches us) and the keyboard is grabbed
// actively, so chords the window manager holds arrive as well. Ctrl, Alt or Super with a key, or
// F1–F24 alone, becomes the shortcut; Backspace or Delete clears it; Escape, focus loss, hiding
// and 10 s without a key cancel. Every end lets go of the keyboard, gives the grabs back and then
// calls onChange. Main thread.
class ShortcutRecorder : public QWidget {
    Q_OBJECT

public:
    static constexpr int idleTimeoutMs = 10'000;

    ShortcutRecorder(ShortcutName name, std::function<void()> onChange, QWidget* parent = nullptr);
    ~ShortcutRecorder() override;

    ShortcutName name() const { return m_name; }
    // An owner that is going away takes its callback back first: the recorder still ends a
    // capture when it is hidden on the way out.
    void setOnChange(std::function<void()> onChange) { m_onChange = std::move(onChange); }
    bool isCapturing() const { return m_capturing; }
    // What the capsule says now.
    QString displayText() const;
    void startCapturing();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void finish();

    ShortcutName m_name;
    std::function<void()> m_onChange;
    bool m_capturing = false;
    QTimer m_idle;
};
