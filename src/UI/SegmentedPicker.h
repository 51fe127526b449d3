#pragma once

#include <QList>
#include <QPair>
#include <QWidget>

// A row of segments, one per choice (its label, valued by a string). The selected segment is the
// one whose value equals the value set; a value outside the choices selects none. Clicking a
// segment emits activated() with its value; setting the value emits nothing.
class SegmentedPicker : public QWidget {
    Q_OBJECT

public:
    using Choice = QPair<QString, QString>; // label, value

    SegmentedPicker(QList<Choice> choices, int width, QWidget* parent = nullptr);

    void setValue(const QString& value);
    QString value() const { return m_value; }
    // The index of the selected segment, or -1.
    int selectedIndex() const;
    QList<Choice> choices() const { return m_choices; }
    QRect segmentRect(int index) const;

    QSize sizeHint() const override;

Q_SIGNALS:
    void activated(const QString& value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QList<Choice> m_choices;
    QString m_value;
    int m_width;
};
