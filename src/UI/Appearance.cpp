#include "UI/Appearance.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

namespace {

const QString fusion = QStringLiteral("Fusion");

} // namespace

Appearance::Appearance(DesktopColorScheme& desktop, QObject* parent) : QObject(parent), m_desktop(desktop) {
    // Only a "system" choice depends on the desktop; apply() reads the choice anew each time.
    connect(&m_desktop, &DesktopColorScheme::schemeChanged, this, [this] {
        if (AppAppearance::current() == AppAppearance::system)
            apply();
    });
}

void Appearance::apply() {
    if (QApplication::style()->name().compare(fusion, Qt::CaseInsensitive) != 0)
        QApplication::setStyle(QStyleFactory::create(fusion));

    switch (AppAppearance::current().value()) {
    case AppAppearance::dark:
        m_dark = true;
        break;
    case AppAppearance::light:
        m_dark = false;
        break;
    case AppAppearance::system:
        m_dark = m_desktop.scheme() == DesktopColorScheme::Scheme::dark;
        break;
    }
    QApplication::setPalette(m_dark ? darkPalette() : lightPalette());
}

QPalette Appearance::lightPalette() {
    // Fusion's own palette: the look the application has when it sets none of its own.
    static const QPalette palette = [] {
        QStyle* style = QStyleFactory::create(fusion);
        const QPalette standard = style->standardPalette();
        delete style;
        return standard;
    }();
    return palette;
}

QPalette Appearance::darkPalette() {
    QPalette p;
    const QColor window(0x2b, 0x2b, 0x2e);
    const QColor base(0x1f, 0x1f, 0x22);
    const QColor text(0xed, 0xed, 0xf0);
    const QColor disabledText(0x80, 0x80, 0x86);
    const QColor accent(0x2a, 0x6c, 0xd4);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window.lighter(115));
    p.setColor(QPalette::ToolTipBase, window.lighter(125));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabledText);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window.lighter(110));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, QColor(0xff, 0x6b, 0x6b));
    p.setColor(QPalette::Light, window.lighter(160));
    p.setColor(QPalette::Midlight, window.lighter(130));
    p.setColor(QPalette::Mid, window.darker(120));
    p.setColor(QPalette::Dark, window.darker(150));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::LinkVisited, accent.darker(120));
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::white);
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Highlight, window.lighter(140));
    return p;
}
