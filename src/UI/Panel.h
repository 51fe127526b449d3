#pragma once

#include <QWidget>

// A raised card: the content padded by `padding` on DS.bgRaised in a 14-point rounded rectangle
// with a 1-point DS.line border drawn inside its edge and a faint shadow below. The panel sets no
// width and clips nothing: a row's background or a divider reaches the border.
class Panel : public QWidget {
    Q_OBJECT

public:
    static constexpr double radius = 14;

    Panel(QWidget* content, int padding, QWidget* parent = nullptr);

    QWidget* content() const { return m_content; }
    int padding() const { return m_padding; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* m_content;
    int m_padding;
};

Panel* panel(QWidget* content, int padding, QWidget* parent = nullptr);
