#pragma once

#include "UI/ButtonStyles.h"

#include <QAbstractButton>

class PressAnimation;

// A text button in one of the three text looks. The enabled state does not change the look; a
// caller that wants a dimmed disabled button dims it itself.
class DSButton : public QAbstractButton {
    Q_OBJECT

public:
    DSButton(const QString& text, TextButtonStyle style, QWidget* parent = nullptr);

    struct Look {
        QColor foreground;
        QColor fill;   // transparent: none
        QColor border; // transparent: none
        double pressedOpacity = 1;
        double radius = 10;
        QMargins padding;
        int fontSize = 13;
    };
    // The look now, pressed or not, in the current appearance.
    static Look look(const TextButtonStyle& style, bool pressed);

    // A symbol drawn before the title, in the title's colour and at its size.
    void setSymbol(const QString& symbol);
    QString symbol() const { return m_symbol; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    double pressProgress() const;
    // The whole button drawn at this opacity (a caller's dimmed disabled look).
    void setOpacity(double opacity);
    double opacity() const { return m_opacity; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TextButtonStyle m_style;
    QString m_symbol;
    double m_opacity = 1;
    PressAnimation* m_press;
};
