#include "UI/WhatsNewView.h"

#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "Support/ReleaseNotes.h"
#include "UI/AuxWindows.h"
#include "UI/CardTray.h"
#include "UI/CardWindowHeader.h"
#include "UI/CrossFade.h"
#include "UI/DS.h"
#include "UI/DSButton.h"
#include "UI/IconButton.h"
#include "UI/InfoCard.h"
#include "UI/StatusPill.h"
#include "UI/SymbolView.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

IconButton* historyButton(const QString& symbol, const QString& tip, bool disabled) {
    auto* button = new IconButton(symbol, IconButtonStyle{DS::ink2});
    button->setToolTip(tip);
    button->setEnabled(!disabled);
    button->setOpacity(disabled ? 0.25 : 1);
    return button;
}

QWidget* card(const ReleaseNotes::Item& item) {
    const bool isNew = item.badge == ReleaseNotes::Item::Badge::new_;
    return new InfoCard(item.title, item.text, isNew ? DS::okDim : DS::bgRaised, DS::ink2,
                        new SymbolView(item.icon, 15, isNew ? DS::ok : DS::ink2),
                        new StatusPill(isNew ? PillKind::ok : PillKind::neutral,
                                       isNew ? QStringLiteral("New") : QStringLiteral("Fixed"), false));
}

} // namespace

WhatsNewView::WhatsNewView(QWidget* parent)
    : QWidget(parent), m_index(ReleaseNotes::currentIndex()), m_tray(new QScrollArea),
      m_neverShow(new QCheckBox(QStringLiteral("Never Show Again"))),
      m_continue(new DSButton(QStringLiteral("Continue"), PrimaryButtonStyle{false})) {
    setFixedWidth(contentWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 4, 24, 20);
    column->setSpacing(20);
    m_headerHolder = new QVBoxLayout();
    m_headerHolder->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_headerHolder);

    m_tray->setFrameShape(QFrame::NoFrame);
    m_tray->setWidgetResizable(true);
    m_tray->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_tray->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_tray->viewport()->setAutoFillBackground(false);
    m_framedTray = cardTray(m_tray, this);
    m_framedTray->setFixedHeight(trayHeight);
    column->addWidget(m_framedTray);

    auto* footer = new QHBoxLayout();
    m_neverShow->setFont(DS::Text::bodyS.font());
    QPalette look = m_neverShow->palette();
    look.setColor(QPalette::WindowText, DS::ink2.resolve());
    m_neverShow->setPalette(look);
    m_neverShow->setChecked(PreferenceKeys::whatsNewNeverShow());
    connect(m_neverShow, &QCheckBox::toggled, this, [](bool checked) {
        Preferences::standard().set(QLatin1String(PreferenceKeys::whatsNewNeverShowKey), checked);
    });
    footer->addWidget(m_neverShow);
    footer->addStretch(1);
    footer->addWidget(m_continue);
    column->addLayout(footer);
    // Continue hides the registered window and leaves it registered, with its release.
    connect(m_continue, &QAbstractButton::clicked, this, [] {
        if (QWidget* window = AuxWindows::window(QStringLiteral("whatsnew")))
            window->close();
    });
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* press = new QShortcut(QKeySequence(key), this);
        connect(press, &QShortcut::activated, m_continue, &QAbstractButton::click);
    }
    rebuild();
}

void WhatsNewView::setIndex(int index) {
    const int count = static_cast<int>(ReleaseNotes::all().size());
    index = std::clamp(index, 0, count - 1);
    if (index == m_index)
        return;
    m_index = index;
    // The tray blends from the release shown into the new one; the header changes at once.
    CrossFade::begin(m_framedTray);
    rebuild();
}

void WhatsNewView::rebuild() {
    const QList<ReleaseNotes::Release>& releases = ReleaseNotes::all();
    const ReleaseNotes::Release& release = releases[m_index];

    auto* trailing = new QWidget;
    auto* controls = new QHBoxLayout(trailing);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(2);
    if (release.note) {
        auto* pill = new StatusPill(PillKind::neutral, *release.note, false);
        pill->setObjectName(QStringLiteral("note"));
        pill->setAccessibleName(*release.note);
        controls->addWidget(pill);
        controls->addSpacing(8);
    }
    m_older = m_newer = nullptr;
    if (releases.size() >= 2) {
        m_older = historyButton(QStringLiteral("chevron.left"), QStringLiteral("Older update"),
                                m_index >= releases.size() - 1);
        m_newer = historyButton(QStringLiteral("chevron.right"), QStringLiteral("Newer update"), m_index < 1);
        connect(m_older, &QAbstractButton::clicked, this, [this] { setIndex(m_index + 1); });
        connect(m_newer, &QAbstractButton::clicked, this, [this] { setIndex(m_index - 1); });
        controls->addWidget(m_older);
        controls->addWidget(m_newer);
    }
    delete m_header;
    m_header = new CardWindowHeader(QStringLiteral("What’s New in Corvalen ") + release.version,
                                    release.headline, trailing, this);
    m_headerHolder->addWidget(m_header);

    m_cards = new QWidget;
    auto* stack = new QVBoxLayout(m_cards);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(10);
    for (const ReleaseNotes::Item& item : release.items)
        stack->addWidget(card(item));
    stack->addStretch(1);
    delete m_tray->takeWidget();
    m_tray->setWidget(m_cards);
    // setWidget turns the palette fill on; the tray's own colour shows through instead.
    m_cards->setAutoFillBackground(false);
}

QList<QWidget*> WhatsNewView::cards() const {
    QList<QWidget*> out;
    for (InfoCard* found : m_cards->findChildren<InfoCard*>())
        out.append(found);
    return out;
}

QString WhatsNewView::noteText() const {
    const auto* pill = m_header->findChild<StatusPill*>(QStringLiteral("note"));
    return pill ? pill->accessibleName() : QString();
}

void WhatsNewView::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), DS::bg.resolve());
}
