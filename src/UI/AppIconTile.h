#pragma once

#include <QPainterPath>
#include <QWidget>

// The application's icon drawn as a view: a dark rounded tile with a faint grid and the mark.
// The widget leaves room around the tile for its shadow; the tile is centred in it.
class AppIconTile : public QWidget {
    Q_OBJECT

public:
    explicit AppIconTile(double size, QWidget* parent = nullptr);

    double tileSize() const { return m_size; }
    // The tile's square inside the widget.
    QRectF tileRect() const;
    // Grid lines every `step` inside a w × h rectangle at the origin, none on the edges:
    // the vertical lines first, then the horizontal ones.
    static QPainterPath iconGrid(QSizeF size, double step);
    static void paintTile(QPainter& painter, const QRectF& tile);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double shadowMargin() const;
    double m_size;
};
