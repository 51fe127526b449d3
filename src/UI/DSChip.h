#pragma once

#include <QWidget>
#include <functional>

class QAbstractButton;

// A removable word: text on a sunken capsule with a hairline; with a remove action, a small
// "xmark" button after the text runs it.
class DSChip : public QWidget {
    Q_OBJECT

public:
    DSChip(const QString& text, std::function<void()> onRemove = {}, QWidget* parent = nullptr);

    QAbstractButton* removeButton() const { return m_remove; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QAbstractButton* m_remove = nullptr;
};
