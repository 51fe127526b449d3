#pragma once

#include "UI/DS.h"

#include <QWidget>

enum class PillKind { ok, warn, danger, neutral };

// A small capsule with an optional dot and upper-case label text in the kind's colours.
class StatusPill : public QWidget {
    Q_OBJECT

public:
    StatusPill(PillKind kind, const QString& text, bool showDot, QWidget* parent = nullptr);

    static DS::Color foreground(PillKind kind);
    static DS::Color fill(PillKind kind);

    PillKind kind() const { return m_kind; }
    QString text() const { return m_text; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont font() const;
    PillKind m_kind;
    QString m_text;
    bool m_showDot;
};
