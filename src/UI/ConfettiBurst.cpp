#include "UI/ConfettiBurst.h"

#include "Platform/ReducedMotion.h"

#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QVariantAnimation>
#include <cmath>
#include <numbers>

namespace {

constexpr int runMs = 1500;
constexpr double maxDelay = 0.12;

double uniform(double low, double high) {
    return low + QRandomGenerator::global()->generateDouble() * (high - low);
}

// Each piece's own progress: the shared clock less its delay, eased out over the run.
double pieceProgress(double progress, double delay) {
    const double total = runMs / 1000.0 + maxDelay;
    const double elapsed = progress * total - delay;
    const double t = std::clamp(elapsed / (runMs / 1000.0), 0.0, 1.0);
    return QEasingCurve(QEasingCurve::OutCubic).valueForProgress(t);
}

} // namespace

ConfettiBurst::ConfettiBurst(QWidget* parent)
    : QWidget(parent), m_pieces(make(38)), m_run(new QVariantAnimation(this)),
      m_active(!ReducedMotion::isOn()) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_run->setStartValue(0.0);
    m_run->setEndValue(1.0);
    m_run->setDuration(runMs + static_cast<int>(maxDelay * 1000));
    connect(m_run, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_progress = value.toDouble();
        update();
    });
}

std::vector<ConfettiBurst::Piece> ConfettiBurst::make(int count) {
    static const DS::Color palette[] = {DS::signalA, DS::signalB, DS::ok, DS::signalInk, DS::ink3};
    std::vector<Piece> pieces;
    for (int i = 0; i < count; ++i) {
        Piece piece;
        piece.angle = 2 * std::numbers::pi * i / count + uniform(-0.25, 0.25);
        piece.distance = uniform(90, 230);
        piece.spin = uniform(-540, 540);
        piece.width = uniform(4, 8);
        piece.height = uniform(8, 14);
        piece.color = palette[i % 5];
        piece.delay = uniform(0, maxDelay);
        pieces.push_back(piece);
    }
    return pieces;
}

void ConfettiBurst::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // It runs once; showing it again never repeats it.
    if (m_active && m_run->state() != QAbstractAnimation::Running && m_progress == 0)
        m_run->start();
}

void ConfettiBurst::paintEvent(QPaintEvent*) {
    if (!m_active || m_progress <= 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = rect().center();
    for (const Piece& piece : m_pieces) {
        const double p = pieceProgress(m_progress, piece.delay);
        if (p <= 0)
            continue;
        const double opacity = p <= 0.65 ? 1.0 : (1 - p) / 0.35;
        painter.save();
        painter.setOpacity(std::clamp(opacity, 0.0, 1.0));
        painter.translate(centre.x() + std::cos(piece.angle) * piece.distance * p,
                          centre.y() + std::sin(piece.angle) * piece.distance * p + 150 * p * p);
        painter.rotate(piece.spin * p);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(-piece.width / 2, -piece.height / 2, piece.width, piece.height), 1.5,
                             1.5);
        painter.fillPath(shape, piece.color.resolve());
        painter.restore();
    }
}
