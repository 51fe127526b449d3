#include "UI/AboutView.h"

#include "Platform/Workspace.h"
#include "Support/AppLinks.h"
#include "Support/AppVersion.h"
#include "Support/LicenseTexts.h"
#include "UI/AppIconTile.h"
#include "UI/DS.h"
#include "UI/DSButton.h"
#include "UI/DSText.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QVBoxLayout>

AboutView::AboutView(QWidget* parent) : QWidget(parent) {
    setFixedWidth(contentWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 30, 28, 24);
    column->setSpacing(4);
    column->addWidget(new AppIconTile(76, this), 0, Qt::AlignHCenter);
    column->addSpacing(12);

    auto centred = [this](const QString& text, const DS::TextStyle& style, DS::Color color) {
        auto* label = new DSText(this);
        label->setStyle(style);
        label->setColor({color, 1});
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        label->setText(text);
        return label;
    };
    column->addWidget(centred(QStringLiteral("Corvalen"), DS::Text::titleS, DS::ink), 0, Qt::AlignHCenter);
    DSText* version = centred(versionText(), {10.5, QFont::Normal, DS::FontDesign::monospaced}, DS::ink3);
    version->setObjectName(QStringLiteral("version"));
    column->addWidget(version, 0, Qt::AlignHCenter);
    column->addSpacing(10);
    column->addWidget(centred(QStringLiteral("Local voice dictation for Linux.\nRuns nowhere but here."),
                              DS::Text::caption, DS::ink2),
                      0, Qt::AlignHCenter);
    column->addSpacing(16);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* thanks = new DSButton(QStringLiteral("Acknowledgements"), QuietButtonStyle{true}, this);
    thanks->setObjectName(QStringLiteral("acknowledgements"));
    connect(thanks, &QAbstractButton::clicked, this, [this] {
        auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Acknowledgements"),
                                    QStringLiteral("Acknowledgements"), QMessageBox::Ok, this);
        box->setInformativeText(acknowledgements());
        // The texts themselves, where the alert can show them on request.
        if (const std::optional<QString> folder = LicenseTexts::folder())
            box->setDetailedText(LicenseTexts::combined(*folder));
        box->setWindowModality(Qt::ApplicationModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
    buttons->addWidget(thanks);
    auto* site = new DSButton(AppLinks::site().host(), QuietButtonStyle{true}, this);
    site->setObjectName(QStringLiteral("site"));
    connect(site, &QAbstractButton::clicked, this, [] { Workspace::shared().openUrl(AppLinks::site()); });
    buttons->addWidget(site);
    buttons->addStretch(1);
    column->addLayout(buttons);
}

QString AboutView::versionText() const {
    return AppVersion::text(AppVersion::shortVersion(), AppVersion::buildNumber());
}

QStringList AboutView::components() {
    return {
        QStringLiteral("Qt — The Qt Company and contributors (LGPL-3.0)"),
        QStringLiteral("QCoro — Daniel Vrátil and contributors (MIT)"),
        QStringLiteral("JSON for Modern C++ — Niels Lohmann (MIT)"),
        QStringLiteral("ICU — Unicode, Inc. (Unicode License)"),
        QStringLiteral("PulseAudio client library — the PulseAudio developers (LGPL-2.1)"),
        QStringLiteral("XCB — the X.Org Foundation (MIT)"),
        QStringLiteral("SoX Resampler — Rob Sykes (LGPL-2.1)"),
        QStringLiteral("OpenBLAS — Zhang Xianyi and contributors (BSD-3-Clause)"),
        QStringLiteral("oneDNN — Intel Corporation (Apache-2.0)"),
        QStringLiteral("FFTW — Matteo Frigo and Steven G. Johnson (GPL-2.0-or-later)"),
        QStringLiteral("SentencePiece — Google (Apache-2.0)"),
        QStringLiteral("yaml-cpp — Jesse Beder and contributors (MIT)"),
        QStringLiteral("xkbcommon — The Open Group, Dan Nicholson and contributors (MIT)"),
        QStringLiteral("zlib — Jean-loup Gailly and Mark Adler (Zlib)"),
        QStringLiteral("libarchive — Tim Kientzle and contributors (BSD-2-Clause)"),
        QStringLiteral("libsodium — Frank Denis (ISC)"),
    };
}

QString AboutView::acknowledgements() {
    return QStringLiteral("Corvalen is built on excellent open source:\n\n") +
           components().join(QLatin1Char('\n')) +
           QStringLiteral("\n\nFull license texts ship with the application.");
}

void AboutView::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), DS::bg.resolve());
}
