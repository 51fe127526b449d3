#pragma once

#include <QWidget>

class DSText;

// The header of the card windows (What's New, the update window): the icon tile, the title above
// the subtitle taking the free width, and trailing controls (may be null).
class CardWindowHeader : public QWidget {
    Q_OBJECT

public:
    CardWindowHeader(const QString& title, const QString& subtitle, QWidget* trailing,
                     QWidget* parent = nullptr);

    DSText* titleText() const { return m_title; }
    DSText* subtitleText() const { return m_subtitle; }

private:
    DSText* m_title;
    DSText* m_subtitle;
};
