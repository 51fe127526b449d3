// Writes what the desktop needs to know the installed application: its icon at every size the
// hicolor theme asks for, drawn by the same code as the windows' icon, the tray's symbolic mark,
// and the AppStream metadata with the release this build is. Runs at build time, offscreen.
//   corvalen-desktop-assets <metainfo template> <output folder> <version> <release date>

#include "Support/AppLinks.h"
#include "Support/ReleaseNotes.h"
#include "UI/AppIconTile.h"
#include "UI/LogoMark.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>
#include <cstdio>
#include <functional>

namespace {

constexpr char iconName[] = "com.ostrevan.corvalen";

using Painting = std::function<void(QPainter&, double side)>;

// The tile leaves a tenth of the canvas on each side for its shadow, as launcher icons do.
void paintAppIcon(QPainter& painter, double side) {
    const double tile = 0.8 * side;
    AppIconTile::paintTile(painter, QRectF((side - tile) / 2, (side - tile) / 2, tile, tile));
}

// One colour, no gradient: desktops recolour symbolic icons to suit the panel.
void paintSymbolicMark(QPainter& painter, double side) {
    LogoMark::paint(painter, QRectF(0, 0, side, side), true, QColor(0x2e, 0x34, 0x36));
}

bool writeSvg(const QString& path, double side, const Painting& paint) {
    QSvgGenerator generator;
    generator.setFileName(path);
    generator.setSize(QSize(int(side), int(side)));
    generator.setViewBox(QRectF(0, 0, side, side));
    generator.setTitle(QStringLiteral("Corvalen"));
    QPainter painter;
    if (!painter.begin(&generator))
        return false;
    paint(painter, side);
    return painter.end() && QFileInfo(path).size() > 0;
}

bool writePng(const QString& path, int side, const Painting& paint) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter, side);
    painter.end();
    return image.save(path, "PNG");
}

QString releasesXml(const QString& version, const QString& date) {
    // The notes table carries no dates, so only the release this build is can be listed: it is
    // dated by the build's source date and described by the newest notes, as What's New shows them.
    const ReleaseNotes::Release& notes = ReleaseNotes::all().front();
    QString xml = QStringLiteral("    <release version=\"%1\" date=\"%2\">\n      <description>\n")
                      .arg(version.toHtmlEscaped(), date.toHtmlEscaped());
    xml += QStringLiteral("        <p>%1</p>\n        <ul>\n").arg(notes.headline.toHtmlEscaped());
    for (const ReleaseNotes::Item& item : notes.items)
        xml += QStringLiteral("          <li>%1</li>\n").arg(item.title.toHtmlEscaped());
    xml += QStringLiteral("        </ul>\n      </description>\n    </release>");
    return xml;
}

bool writeMetainfo(const QString& templatePath, const QString& path, const QString& version,
                   const QString& date) {
    QFile in(templatePath);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QString text = QString::fromUtf8(in.readAll());
    QString site = QString::fromLatin1(AppLinks::builtInServiceURL);
    text.replace(QStringLiteral("@SITE@"), site.toHtmlEscaped());
    text.replace(QStringLiteral("@RELEASES@"), releasesXml(version, date));
    QFile out(path);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(text.toUtf8()) > 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <metainfo template> <output folder> <version> <release date>\n",
                     argv[0]);
        return 2;
    }
    QGuiApplication app(argc, argv);
    const QString templatePath = QString::fromLocal8Bit(argv[1]);
    const QDir out(QString::fromLocal8Bit(argv[2]));
    const QString version = QString::fromLocal8Bit(argv[3]);
    const QString date = QString::fromLocal8Bit(argv[4]);
    const QString name = QString::fromLatin1(iconName);

    bool ok = true;
    auto folder = [&](const QString& relative) {
        ok = ok && out.mkpath(relative);
        return out.filePath(relative) + QLatin1Char('/');
    };
    ok = ok && writeSvg(folder(QStringLiteral("icons/hicolor/scalable/apps")) + name + QStringLiteral(".svg"),
                        256, paintAppIcon);
    ok = ok && writeSvg(folder(QStringLiteral("icons/hicolor/symbolic/apps")) + name +
                            QStringLiteral("-symbolic.svg"),
                        16, paintSymbolicMark);
    for (int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString sized = QStringLiteral("icons/hicolor/%1x%1/apps").arg(side);
        ok = ok && writePng(folder(sized) + name + QStringLiteral(".png"), side, paintAppIcon);
    }
    ok = ok && writeMetainfo(templatePath,
                             folder(QStringLiteral("metainfo")) + name + QStringLiteral(".metainfo.xml"),
                             version, date);
    if (!ok) {
        std::fprintf(stderr, "corvalen-desktop-assets: could not write into %s\n", argv[2]);
        return 1;
    }
    return 0;
}
