/*
 * Builds the Models page from the shared ModelCatalog: three panel lists (voice models, built-in
 * speech models under "Read-aloud voice", language models), each holding one ModelRow per
 * catalogue entry. When the catalogue lists no language models, a row describing the system's
 * language model goes in that list. Each ModelRow follows the catalogue's install states and
 * redraws its pill, description and action slot. The page rebuilds every list when the custom
 * models change. Showing the page refreshes install states and rebuilds the system row. The
 * numbers popover and the add sheet open at most once while their members are non-null.
 */
#include "MainWindow/ModelsView.h"

#include "MainWindow/AddModelSheet.h"
#include "MainWindow/ModelNumbers.h"
#include "State/ModelCatalog.h"
#include "UI/DS.h"
#include "UI/DSButton.h"
#include "UI/DSText.h"
#include "UI/DestructiveConfirmation.h"
#include "UI/DotMeter.h"
#include "UI/IconButton.h"
#include "UI/PageHeader.h"
#include "UI/Panel.h"
#include "UI/SectionLabel.h"
#include "UI/SignalProgress.h"
#include "UI/StatusPill.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <cmath>

namespace {

class Divider : public QWidget {
public:
    // A one-pixel rule painted in the line colour that separates rows within a list.
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DS::line.resolve()); }
};

// Zero margins let these rows sit flush inside the row's own margins, so only the spacing
// separates their children.
QHBoxLayout* hbox(QWidget* holder, int spacing) {
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

DSText* text(const QString& value, DS::TextStyle style, DS::Color color, QWidget* parent) {
    auto* label = new DSText(parent);
    label->setStyle(style);
    label->setColor({color, 1});
    label->setText(value);
    return label;
}

// Widgets replaced while one of their own buttons is being clicked go once the click is over.
void discard(QWidget* widget) {
    // Stretches and spacers taken from a layout carry no widget, so the rebuild loops pass null
    // here.
    if (!widget)
        return;
    widget->hide();
    // Hiding removes the widget from view at once. deleteLater waits until control returns to the
    // event loop, so a button whose click led to this rebuild is not freed while its signal is
    // still being handled.
    widget->deleteLater();
}

// One catalogue model: name and pills, size, the state's actions, the description (or the
// failure) and the quality meters. It follows the catalogue's install state for its model.
class ModelRow : public QWidget {
public:
    // Builds the title line (name, an optional Custom pill, the Installed pill, the size and a
    // 96-wide action slot) and the description line (text, then meters or an Unrated label). It
    // then subscribes to install-state changes and draws the current state once.
    ModelRow(CatalogModel model, ModelCatalog& catalog, QWidget* parent)
        : QWidget(parent), m_model(std::move(model)), m_catalog(catalog) {
        setObjectName(QStringLiteral("row:") + m_model.id);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(16, 13, 16, 13);
        column->setSpacing(6);

        auto* titleLine = new QWidget(this);
        QHBoxLayout* title = hbox(titleLine, 16);
        auto* nameGroup = new QWidget(titleLine);
        QHBoxLayout* names = hbox(nameGroup, 8);
        DSText* name = text(m_model.displayName, DS::Text::headline, DS::ink, nameGroup);
        name->setObjectName(QStringLiteral("name"));
        names->addWidget(name);
        if (m_model.isCustom) {
            auto* custom = new StatusPill(PillKind::neutral, QStringLiteral("Custom"), false, nameGroup);
            custom->setObjectName(QStringLiteral("customPill"));
            names->addWidget(custom);
        }
        m_installedPill = new StatusPill(PillKind::ok, QStringLiteral("Installed"), true, nameGroup);
        m_installedPill->setObjectName(QStringLiteral("installedPill"));
        names->addWidget(m_installedPill);
        names->addStretch(1);
        title->addWidget(nameGroup, 1);
        // The size appears only from 1 MB upward; a size below 1 leaves the title line without it.
        if (m_model.sizeMB >= 1) {
            DSText* size = text(QString::number(m_model.sizeMB) + QStringLiteral(" MB"),
                                {10.5, QFont::Normal, DS::FontDesign::monospaced}, DS::ink3, titleLine);
            size->setObjectName(QStringLiteral("size"));
            size->setFixedWidth(64);
            size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            title->addWidget(size);
        }
        m_trailing = new QWidget(titleLine);
        // A fixed slot width keeps the name and size columns lined up across rows, whatever mix of
        // buttons or progress a row shows.
        m_trailing->setFixedWidth(96);
        m_trailingRow = hbox(m_trailing, 8);
        title->addWidget(m_trailing);
        column->addWidget(titleLine);

        auto* descriptionLine = new QWidget(this);
        QHBoxLayout* description = hbox(descriptionLine, 16);
        m_description = new DSText(descriptionLine);
        m_description->setObjectName(QStringLiteral("description"));
        m_description->setStyle(DS::Text::caption);
        m_description->setMinimumWidth(1);
        // Ignored keeps a long detail from widening the row; follow decides how many lines it may
        // take.
        m_description->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        description->addWidget(m_description, 1);
        // A speed of at least 1 marks a rated model. An unrated model that is not a speech model
        // shows "Unrated" instead, and an unrated speech model shows nothing to the right.
        if (m_model.speed >= 1) {
            auto* meters = new QWidget(descriptionLine);
            meters->setObjectName(QStringLiteral("meters"));
            QHBoxLayout* pair = hbox(meters, 14);
            pair->addWidget(new DotMeter(QStringLiteral("Speed"), m_model.speed, meters));
            pair->addWidget(new DotMeter(QStringLiteral("Accuracy"), m_model.accuracy, meters));
            meters->setToolTip(ModelNumbers::speedAndAccuracyText());
            description->addWidget(meters);
        } else if (m_model.kind != ModelKind::speech) {
            auto* unrated = new DSText(descriptionLine);
            unrated->setObjectName(QStringLiteral("unrated"));
            unrated->setLabelLook(DS::ink3);
            unrated->setText(QStringLiteral("Unrated"));
            unrated->setToolTip(QStringLiteral(
                "Imported models aren’t on the leaderboard, so there is nothing to rate them against."));
            description->addWidget(unrated);
        }
        column->addWidget(descriptionLine);

        // With this as the context object, the connection ends when the row is destroyed, so
        // follow never runs on a deleted row.
        connect(&m_catalog, &ModelCatalog::installStatesChanged, this, [this] { follow(); });
        // This first call finds m_shown empty, so the action slot is always built once here.
        follow();
    }

private:
    // The state is asked from the catalogue on every call, so the row holds no copy other than
    // m_shown.
    InstallState state() const { return m_catalog.installState(m_model.id); }

    void follow() {
        const InstallState now = state();
        m_installedPill->setVisible(now.kind == InstallState::Case::installed);
        // A failure replaces the detail with the catalogue's message in the danger colour on up to
        // two lines and drops the hover help. Every other state restores the one-line detail and
        // its help.
        if (now.kind == InstallState::Case::failed) {
            m_description->setText(now.message);
            m_description->setColor({DS::danger, 1});
            m_description->setMaxLines(2);
            m_description->setToolTip({});
        } else {
            m_description->setText(m_model.detail);
            m_description->setColor({DS::ink3, 1});
            m_description->setMaxLines(1);
            m_description->setToolTip(ModelNumbers::rowHelp(m_model));
        }
        // A running download only moves its bar; anything else rebuilds the actions.
        if (m_shown && m_shown->kind == now.kind && now.kind == InstallState::Case::downloading) {
            // For example, going from 0.42 to 0.57 while downloading only moves the bar and sets
            // the label to "57%". The cancel button and its widgets stay the same objects between
            // updates.
            m_progress->setFraction(now.fraction);
            m_percent->setText(ModelsView::percentText(now.fraction));
        } else if (!m_shown || !(*m_shown == now)) {
            rebuildTrailing(now);
        }
        // Records what the slot now shows, which the next call compares against.
        m_shown = now;
    }

    void rebuildTrailing(const InstallState& now) {
        // Empties the slot completely, including the stretch left by the previous rebuild.
        while (QLayoutItem* item = m_trailingRow->takeAt(0)) {
            discard(item->widget());
            delete item;
        }
        // Cleared because the old bar and label are going away; only the downloading case sets
        // them again, so follow's fast path must only run after that case.
        m_progress = nullptr;
        m_percent = nullptr;
        // The leading stretch pushes the buttons to the right edge of the 96-wide slot.
        m_trailingRow->addStretch(1);
        switch (now.kind) {
        case InstallState::Case::notInstalled: {
            auto* download =
                new DSButton(QStringLiteral("Download"), PrimaryButtonStyle{.small = true}, m_trailing);
            download->setObjectName(QStringLiteral("download"));
            connect(download, &QAbstractButton::clicked, this, [this] { m_catalog.download(m_model); });
            m_trailingRow->addWidget(download);
            break;
        }
        case InstallState::Case::downloading: {
            auto* box = new QWidget(m_trailing);
            // 60 pixels for the bar and percent leaves room for the cancel icon within the slot's
            // width.
            box->setFixedWidth(60);
            auto* stack = new QVBoxLayout(box);
            stack->setContentsMargins(0, 0, 0, 0);
            stack->setSpacing(4);
            m_progress = new SignalProgress(box);
            m_progress->setObjectName(QStringLiteral("progress"));
            m_progress->setFraction(now.fraction);
            stack->addWidget(m_progress);
            m_percent = text(ModelsView::percentText(now.fraction),
                             {10, QFont::DemiBold, DS::FontDesign::monospaced}, DS::signalInk, box);
            m_percent->setObjectName(QStringLiteral("percent"));
            stack->addWidget(m_percent, 0, Qt::AlignRight);
            m_trailingRow->addWidget(box);
            auto* cancel = new IconButton(QStringLiteral("xmark"), IconButtonStyle{DS::ink2}, m_trailing);
            cancel->setObjectName(QStringLiteral("cancel"));
            cancel->setToolTip(QStringLiteral("Cancel download"));
            cancel->setAccessibleName(QStringLiteral("Cancel download"));
            connect(cancel, &QAbstractButton::clicked, this, [this] { m_catalog.cancelDownload(m_model); });
            m_trailingRow->addWidget(cancel);
            break;
        }
        case InstallState::Case::failed: {
            auto* retry = new DSButton(QStringLiteral("Retry"),
                                       GhostButtonStyle{.small = true, .tint = DS::ink}, m_trailing);
            retry->setObjectName(QStringLiteral("retry"));
            connect(retry, &QAbstractButton::clicked, this, [this] { m_catalog.download(m_model); });
            m_trailingRow->addWidget(retry);
            // A failed built-in model offers only Retry; a failed custom model can also be
            // removed.
            if (m_model.isCustom)
                m_trailingRow->addWidget(deleteButton());
            break;
        }
        case InstallState::Case::installed:
            m_trailingRow->addWidget(deleteButton());
            break;
        }
    }

    // The tooltip depends on whether the model is custom, and the accessible name copies it so
    // both read the same.
    IconButton* deleteButton() {
        auto* button = new IconButton(QStringLiteral("trash"), IconButtonStyle{DS::ink2}, m_trailing);
        button->setObjectName(QStringLiteral("delete"));
        button->setToolTip(m_model.isCustom ? QStringLiteral("Remove this model")
                                            : QStringLiteral("Delete model from disk"));
        button->setAccessibleName(button->toolTip());
        connect(button, &QAbstractButton::clicked, this, [this] { confirmDelete(); });
        return button;
    }

    void confirmDelete() {
        // Only one confirmation opens at a time. m_confirm is a QPointer, so it becomes null once
        // the dialog object is destroyed and another can be opened.
        if (m_confirm)
            return;
        const bool custom = m_model.isCustom;
        m_confirm = openDestructiveConfirmation(
            this, custom ? QStringLiteral("Remove this model?") : QStringLiteral("Delete model from disk?"),
            {}, custom ? QStringLiteral("Remove") : QStringLiteral("Delete"), [this, custom] {
                // A custom model is removed from the catalogue. A built-in model has its files
                // deleted, and then install states are re-read so the row can move back to
                // Download.
                if (custom) {
                    m_catalog.removeCustom(m_model);
                } else {
                    m_catalog.removeFromDisk(m_model);
                    m_catalog.refreshInstallStates();
                }
            });
        m_confirm->setObjectName(QStringLiteral("confirmDelete"));
    }

    CatalogModel m_model;
    ModelCatalog& m_catalog;
    StatusPill* m_installedPill;
    DSText* m_description;
    QWidget* m_trailing;
    QHBoxLayout* m_trailingRow;
    SignalProgress* m_progress = nullptr;
    DSText* m_percent = nullptr;
    std::optional<InstallState> m_shown;
    QPointer<QMessageBox> m_confirm;
};

// Stands for the system's language model while the catalogue lists none: its name, whether it
// is ready, and why not.
QWidget* makeSystemModelRow(QWidget* parent) {
    // Availability is read once, when the row is built; ModelsView::showEvent builds a new row to
    // pick up changes.
    const Formatter::Availability availability = Formatter::availability();
    // Every state other than available gives the neutral "Unavailable" pill and an explaining
    // caption.
    const bool ready = availability == Formatter::Availability::available;
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("systemModelRow"));
    auto* outer = new QHBoxLayout(row);
    outer->setContentsMargins(16, 14, 16, 14);
    outer->setSpacing(16);
    auto* column = new QVBoxLayout();
    column->setSpacing(6);
    auto* titleLine = new QWidget(row);
    QHBoxLayout* title = hbox(titleLine, 8);
    title->addWidget(text(QStringLiteral("Local language model"), DS::Text::headline, DS::ink, titleLine));
    auto* pill =
        new StatusPill(ready ? PillKind::ok : PillKind::neutral,
                       ready ? QStringLiteral("Ready") : QStringLiteral("Unavailable"), true, titleLine);
    pill->setObjectName(ready ? QStringLiteral("ready") : QStringLiteral("unavailable"));
    title->addWidget(pill);
    title->addStretch(1);
    column->addWidget(titleLine);
    DSText* caption = text(ModelsView::systemModelCaption(availability), DS::Text::caption, DS::ink3, row);
    caption->setObjectName(QStringLiteral("caption"));
    caption->setMaxLines(2);
    column->addWidget(caption);
    outer->addLayout(column, 1);
    return row;
}

// Wraps a zero-margin, zero-spacing column in a panel on the page and returns that column for
// rows. A spaceBelow of 0 adds no gap, as for the last list.
QVBoxLayout* listIn(QVBoxLayout* page, QWidget* content, int spaceBelow) {
    auto* list = new QWidget;
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    page->addWidget(panel(list, 0, content));
    if (spaceBelow > 0)
        page->addSpacing(spaceBelow);
    return column;
}

} // namespace

// The page's content is a fresh QWidget handed to DSPage; the catalogue is the shared instance, so
// every view sees the same install states.
ModelsView::ModelsView(QWidget* parent) : DSPage(new QWidget, parent), m_catalog(ModelCatalog::shared()) {
    auto* column = new QVBoxLayout(content());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout();
    header->setSpacing(16);
    header->addWidget(
        new PageHeader(QStringLiteral("Models"),
                       QStringLiteral("The voice that types for you. Everything runs on this computer."),
                       content()),
        1, Qt::AlignTop);
    m_addModel = new DSButton(QStringLiteral("Add Model"), PrimaryButtonStyle{}, content());
    m_addModel->setSymbol(QStringLiteral("plus"));
    header->addWidget(m_addModel, 0, Qt::AlignTop);
    column->addLayout(header);

    auto* labelRow = new QHBoxLayout();
    labelRow->setSpacing(6);
    auto* voiceLabel = new SectionLabel(QStringLiteral("Voice models"), content());
    // A fixed width keeps the label from stretching, so the info button sits right after its text.
    voiceLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    labelRow->addWidget(voiceLabel);
    m_numbersButton = new IconButton(QStringLiteral("info.circle"), IconButtonStyle{DS::ink3}, content());
    m_numbersButton->setToolTip(
        QStringLiteral("Avg WER: of every 100 words in a test recording, how many the "
                       "model types wrong. Lower is better. Click for the full explanation."));
    m_numbersButton->setAccessibleName(QStringLiteral("What the numbers mean"));
    labelRow->addWidget(m_numbersButton);
    labelRow->addStretch(1);
    column->addLayout(labelRow);
    column->addSpacing(10);
    m_voiceList = listIn(column, content(), 24);
    column->addWidget(new SectionLabel(QStringLiteral("Read-aloud voice"), content()));
    column->addSpacing(10);
    m_speechList = listIn(column, content(), 24);
    column->addWidget(new SectionLabel(QStringLiteral("Language models"), content()));
    column->addSpacing(10);
    m_languageList = listIn(column, content(), 0);

    // A change of the custom models can add or remove rows in any list, so the whole set is
    // rebuilt rather than patched.
    connect(m_addModel, &QAbstractButton::clicked, this, [this] { showAddSheet(); });
    connect(m_numbersButton, &QAbstractButton::clicked, this, [this] { showNumbers(); });
    connect(&m_catalog, &ModelCatalog::customModelsChanged, this, [this] { rebuildLists(); });
    rebuildLists();
}

QString ModelsView::percentText(double fraction) {
    // Truncating a non-finite or huge product to int is undefined, and a fraction above 1 would
    // read as more than done.
    const double percent = std::isfinite(fraction) ? std::clamp(std::trunc(fraction * 100), 0.0, 100.0) : 0.0;
    // For example, 0.426 gives 42.6, truncated to 42, so "42%". Also 1.3 is clamped to "100%", and
    // NaN or infinity give "0%".
    return QString::number(int(percent)) + QLatin1Char('%');
}

// deviceNotEligible breaks out to the fallback after the switch, and so does any value outside the
// listed cases.
QString ModelsView::systemModelCaption(Formatter::Availability availability) {
    switch (availability) {
    case Formatter::Availability::available:
        return QStringLiteral(
            "On-device formatting for any mode · no download · nothing leaves this computer. "
            "Switch it on per mode under Modes → Formatting.");
    case Formatter::Availability::needsMacOS26:
        return QStringLiteral("Needs Linux 26");
    case Formatter::Availability::appleIntelligenceNotEnabled:
        return QStringLiteral("Turn on the local language model in the system settings");
    case Formatter::Availability::modelNotReady:
        return QStringLiteral("The local language model is still downloading its model");
    case Formatter::Availability::deviceNotEligible:
        break;
    }
    return QStringLiteral("No local language model is running on this computer");
}

void ModelsView::showEvent(QShowEvent* event) {
    DSPage::showEvent(event);
    // Install states are re-read on each showing, so changes made while the page was hidden appear
    // when it returns.
    m_catalog.refreshInstallStates();
    // The system model's availability is read afresh each time the section is drawn.
    if (m_systemRow) {
        QWidget* fresh = makeSystemModelRow(content());
        // replaceWidget hands back the layout item that held the old row; deleting it frees only
        // that item, and the old widget goes through discard. With no system row (the catalogue
        // lists language models) this whole step is skipped.
        delete m_languageList->replaceWidget(m_systemRow, fresh); // the old row's layout item
        discard(m_systemRow);
        m_systemRow = fresh;
    }
}

// The row is looked up in the map that rebuildLists fills, keyed by model id.
QWidget* ModelsView::row(const QString& id) const {
    return m_rows.value(id);
}

QStringList ModelsView::voiceRowIds() const {
    return m_voiceIds;
}

QStringList ModelsView::speechRowIds() const {
    return m_speechIds;
}

QStringList ModelsView::languageRowIds() const {
    return m_languageIds;
}

// Clears all three lists and refills them from the catalogue; the panels that hold the lists stay.
// m_systemRow is reset because its widget went out with the language list.
void ModelsView::rebuildLists() {
    for (QVBoxLayout* list : {m_voiceList, m_speechList, m_languageList}) {
        while (QLayoutItem* item = list->takeAt(0)) {
            discard(item->widget());
            delete item;
        }
    }
    m_rows.clear();
    m_systemRow = nullptr;
    // A divider goes in front of every row except the first, so three models give row, divider,
    // row, divider, row; the speech list gets none.
    auto fill = [this](QVBoxLayout* list, const std::vector<CatalogModel>& models, bool dividers) {
        QStringList ids;
        for (const CatalogModel& model : models) {
            if (dividers && !ids.isEmpty())
                list->addWidget(new Divider(content()));
            auto* row = new ModelRow(model, m_catalog, content());
            list->addWidget(row);
            m_rows.insert(model.id, row);
            ids.append(model.id);
        }
        return ids;
    };
    m_voiceIds = fill(m_voiceList, m_catalog.voiceModels(), true);
    m_speechIds = fill(m_speechList, m_catalog.builtinSpeechModels(), false);
    const std::vector<CatalogModel> languageModels = m_catalog.languageModels();
    m_languageIds = fill(m_languageList, languageModels, true);
    // The system's model is shown only while the catalogue has no language models of its own.
    if (languageModels.empty()) {
        m_systemRow = makeSystemModelRow(content());
        m_languageList->addWidget(m_systemRow);
    }
}

void ModelsView::showNumbers() {
    // A popover already open is not duplicated; a second click does nothing until it is gone.
    if (m_popover)
        return;
    auto* popover = new QWidget(this, Qt::Popup);
    // A Qt::Popup closes when the user clicks outside it, and this attribute then deletes it.
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setObjectName(QStringLiteral("numbersPopover"));
    auto* frame = new QVBoxLayout(popover);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->addWidget(ModelNumbers::explainer());
    // The popover's size must be final before its position is worked out from its width and
    // height.
    popover->adjustSize();
    // Above the button, centred on it, when the screen has room; below it otherwise.
    const QRect anchor(m_numbersButton->mapToGlobal(QPoint(0, 0)), m_numbersButton->size());
    // For example, a button centred at x 500 and a 340×300 popover give x 330, with the top 304
    // pixels above the button's top.
    QPoint origin(anchor.center().x() - popover->width() / 2, anchor.top() - popover->height() - 4);
    if (const QScreen* screen = m_numbersButton->screen()) {
        const QRect area = screen->availableGeometry();
        // If the popover would rise past the top of the screen's usable area, it goes 4 pixels
        // below the button instead.
        if (origin.y() < area.top())
            origin.setY(anchor.bottom() + 4);
        // The upper bound is never below the lower one, which std::clamp requires; a popover wider
        // than the screen then starts at the screen's left edge.
        origin.setX(
            std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() - popover->width())));
    }
    popover->move(origin);
    m_popover = popover;
    popover->show();
}

void ModelsView::showAddSheet() {
    // Only one add sheet is kept open at a time.
    if (m_sheet)
        return;
    m_sheet = new AddModelSheet(this);
    m_sheet->setAttribute(Qt::WA_DeleteOnClose);
    // WA_DeleteOnClose frees the sheet when it closes.
    m_sheet->open();
}
