#pragma once

#include <QWidget>
#include <optional>

class DSText;

// A settings-style row: a title with an optional caption (monospaced on request) taking the
// free width, and a trailing control at its own size.
class DSRow : public QWidget {
    Q_OBJECT

public:
    DSRow(const QString& title, std::optional<QString> caption, bool captionMono, QWidget* trailing,
          QWidget* parent = nullptr);

    DSText* titleText() const { return m_title; }
    DSText* captionText() const { return m_caption; }

private:
    DSText* m_title;
    DSText* m_caption = nullptr;
};
