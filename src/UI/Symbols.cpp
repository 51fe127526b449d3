#include "UI/Symbols.h"

#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <memory>

namespace Symbols {

namespace {

// Black artwork; the colour comes from painting it through a source-in fill.
const QHash<QString, QByteArray>& artwork() {
    static const QHash<QString, QByteArray>
        table =
            {
                {QStringLiteral("checkmark.circle.fill"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill-rule="evenodd" d="M12 2a10 10 0 1 1 0 20a10 10 0 0 1 0-20zm4.6 6.3l-6 6.2l-3.2-3.1l-1.3 1.4l4.5 4.3l7.3-7.5z"/></svg>)"},
                {QStringLiteral("checkmark.circle"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="9.2" fill="none" stroke="black" stroke-width="1.8"/><path d="M7.5 12.3l3 2.9l6-6.2" fill="none" stroke="black" stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round"/></svg>)"},
                {QStringLiteral("exclamationmark.triangle.fill"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill-rule="evenodd" d="M10.3 3.2a2 2 0 0 1 3.4 0l8.5 15a2 2 0 0 1-1.7 3H3.5a2 2 0 0 1-1.7-3zM11 8.5h2l-.3 6.5h-1.4zm1 8.2a1.2 1.2 0 1 1 0 2.4a1.2 1.2 0 0 1 0-2.4z"/></svg>)"},
                {QStringLiteral("exclamationmark.triangle"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M11.1 3.9a1 1 0 0 1 1.8 0l8.4 14.8a1 1 0 0 1-.9 1.5H3.6a1 1 0 0 1-.9-1.5z" fill="none" stroke="black" stroke-width="1.8" stroke-linejoin="round"/><path d="M12 9v5" stroke="black" stroke-width="1.9" stroke-linecap="round"/><circle cx="12" cy="17" r="1.1"/></svg>)"},
                {QStringLiteral("arrow.down.circle"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="9.2" fill="none" stroke="black" stroke-width="1.8"/><path d="M12 7v9.5M8 12.8l4 4l4-4" fill="none" stroke="black" stroke-width="1.9" stroke-linecap="round" stroke-linejoin="round"/></svg>)"},
                {QStringLiteral("speaker.wave.2"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M3 9h3.5L11 5v14l-4.5-4H3z"/><path d="M14.5 9a4 4 0 0 1 0 6M17 6.5a7.5 7.5 0 0 1 0 11" fill="none" stroke="black" stroke-width="1.8" stroke-linecap="round"/></svg>)"},
                {QStringLiteral("ear.badge.waveform"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M6 10a6 6 0 0 1 12 0c0 3-2.5 4-3.2 5.8c-.6 1.7-1.3 4.2-3.8 4.2a3 3 0 0 1-3-2.4M9 10a3 3 0 0 1 6 0c0 1.4-1.2 1.8-1.8 2.6" fill="none" stroke="black" stroke-width="1.8" stroke-linecap="round"/><path d="M19.5 13v4M21.8 14.2v1.6M17.2 14.2v1.6" stroke="black" stroke-width="1.4" stroke-linecap="round"/></svg>)"},
                {QStringLiteral("mic"), R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect x="9" y="3" width="6" height="11" rx="3" fill="none" stroke="black" stroke-width="1.8"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21" fill="none" stroke="black" stroke-width="1.8" stroke-linecap="round"/></svg>)"},
                {QStringLiteral("xmark"),
                 R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M6 6l12 12M18 6L6 18" stroke="black" stroke-width="2.6" stroke-linecap="round"/></svg>)"},
            };
    return table;
}

QSvgRenderer* renderer(const QString& name) {
    static QHash<QString, std::shared_ptr<QSvgRenderer>> cache;
    auto found = cache.find(name);
    if (found != cache.end())
        return found->get();
    const auto art = artwork().find(name);
    if (art == artwork().end())
        return nullptr;
    auto made = std::make_shared<QSvgRenderer>(art.value());
    cache.insert(name, made);
    return made.get();
}

} // namespace

bool exists(const QString& name) {
    return artwork().contains(name);
}

QImage image(const QString& name, int side, const QColor& color, qreal devicePixelRatio) {
    const int pixels = static_cast<int>(std::lround(side * devicePixelRatio));
    QImage out(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    out.setDevicePixelRatio(devicePixelRatio);
    QSvgRenderer* svg = renderer(name);
    if (!svg)
        return out;
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    svg->render(&painter, QRectF(0, 0, side, side));
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(0, 0, side, side), color);
    return out;
}

void paint(QPainter& painter, const QRectF& rect, const QString& name, const QColor& color) {
    if (!exists(name) || rect.isEmpty())
        return;
    const qreal side = std::min(rect.width(), rect.height());
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QImage tinted = image(name, static_cast<int>(std::ceil(side)), color, ratio);
    const QRectF target(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
    painter.drawImage(target, tinted);
}

} // namespace Symbols
