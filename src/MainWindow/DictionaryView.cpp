/*
 * Builds the Dictionary page as two panels, replacements and vocabulary, each with its own input
 * row, and keeps them in step with the store's settings record. Every add or remove edits
 * Store::shared().settings directly and saves it. reload() then copies the record into m_settings
 * and rebuilds only the panel whose list differs from the previous copy. Rebuilt rows and chips
 * replace the old widgets, which are hidden and deleted later, because the click that caused the
 * change may still be running inside one of them. The add buttons are enabled only while the
 * trimmed input is non-empty, and this is checked again on every keystroke.
 */
#include "MainWindow/DictionaryView.h"

#include "MainWindow/FlowLayoutChips.h"
#include "Persistence/Store.h"
#include "UI/DS.h"
#include "UI/DSButton.h"
#include "UI/DSField.h"
#include "UI/DSText.h"
#include "UI/EmptyStateView.h"
#include "UI/IconButton.h"
#include "UI/PageHeader.h"
#include "UI/Panel.h"
#include "UI/SectionLabel.h"
#include "UI/SymbolView.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// A one-pixel-high rule painted in the design system's line colour. It sits after each replacement
// row and above and below the vocabulary input.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DS::line.resolve()); }
};

// Tabs and any Unicode space separator, such as an ordinary or no-break space, count as horizontal
// space. Line breaks fall in another category, so trimmedWhitespaces keeps them.
bool isHorizontalSpace(QChar c) {
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

// One replacement: heard → typed, and a delete button that shows only while the pointer is over
// the row.
class ReplacementRow : public QWidget {
public:
    // Lays out the heard text, an arrow, the typed text in demi-bold, a stretch, then the delete
    // button at the trailing edge. The object names let the texts and the button be found by name.
    // onDelete is moved into the click handler, so the row keeps the callback for as long as it
    // exists.
    ReplacementRow(const Replacement& replacement, std::function<void()> onDelete, QWidget* parent)
        : QWidget(parent) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 7, 16, 7);
        row->setSpacing(8);
        auto* original = new DSText(this);
        original->setStyle(DS::Text::bodyS);
        original->setColor({DS::ink, 1});
        original->setText(replacement.original);
        original->setObjectName(QStringLiteral("original"));
        row->addWidget(original);
        row->addWidget(new SymbolView(QStringLiteral("arrow.right"), 11, DS::ink3, this));
        auto* with = new DSText(this);
        with->setStyle({DS::Text::bodyS.size, QFont::DemiBold, DS::Text::bodyS.design});
        with->setColor({DS::ink, 1});
        with->setText(replacement.with);
        with->setObjectName(QStringLiteral("with"));
        row->addWidget(with);
        row->addStretch(1);
        m_delete = new IconButton(QStringLiteral("trash"), IconButtonStyle{DS::ink2}, this);
        m_delete->setObjectName(QStringLiteral("delete"));
        m_delete->setAccessibleName(QStringLiteral("Delete"));
        m_delete->setOpacity(0);
        connect(m_delete, &QAbstractButton::clicked, this, [onDelete = std::move(onDelete)] { onDelete(); });
        row->addWidget(m_delete);
    }

protected:
    // Hover changes only the button's drawn opacity. Its place in the layout stays the same, so
    // the row does not shift when the button appears.
    void enterEvent(QEnterEvent*) override { m_delete->setOpacity(1); }
    void leaveEvent(QEvent*) override { m_delete->setOpacity(0); }

private:
    IconButton* m_delete;
};

// Shared input-row layout: 12 of margin on every side and 8 between the fields and the button.
QHBoxLayout* inputRow(QWidget* holder) {
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    return row;
}

// Creates an empty field with placeholder text, parented so that the widget tree owns it.
DSField* field(const QString& placeholder, QWidget* parent) {
    auto* field = new DSField(parent);
    field->setPlaceholderText(placeholder);
    return field;
}

// Widgets replaced while one of their own buttons is being clicked go once the click is over.
void discard(QWidget* widget) {
    // Null is accepted: the first rebuildVocabulary call passes m_vocabularyContent while it is
    // still null.
    if (!widget)
        return;
    // Hiding at once takes the widget off screen and out of its layout's placement before
    // deleteLater frees it on a later pass of the event loop.
    widget->hide();
    widget->deleteLater();
}

} // namespace

// The store's settings are copied in the initializer, so the first rebuild draws the current
// lists. The page content is a fresh QWidget handed to DSPage.
DictionaryView::DictionaryView(QWidget* parent)
    : DSPage(new QWidget, parent), m_settings(Store::shared().settings) {
    auto* column = new QVBoxLayout(content());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new PageHeader(QStringLiteral("Dictionary"),
                                     QStringLiteral("Teach Corvalen the words that matter to you."),
                                     content()));
    column->addWidget(new SectionLabel(QStringLiteral("Replacements"), content()));
    column->addSpacing(10);

    // Replacements: the rows, each followed by a divider, then the input row.
    auto* replacements = new QWidget;
    auto* replacementColumn = new QVBoxLayout(replacements);
    replacementColumn->setContentsMargins(0, 0, 0, 0);
    replacementColumn->setSpacing(0);
    // This layout holds only the rows and their dividers, so rebuildReplacements can empty it
    // without touching the input row beneath.
    m_replacementList = new QVBoxLayout();
    m_replacementList->setSpacing(0);
    replacementColumn->addLayout(m_replacementList);
    auto* replacementInput = new QWidget(replacements);
    QHBoxLayout* replacementRow = inputRow(replacementInput);
    m_newOriginal = field(QStringLiteral("Heard as…"), replacementInput);
    replacementRow->addWidget(m_newOriginal, 1);
    replacementRow->addWidget(new SymbolView(QStringLiteral("arrow.right"), 11, DS::ink3, replacementInput));
    m_newWith = field(QStringLiteral("Replace with…"), replacementInput);
    replacementRow->addWidget(m_newWith, 1);
    m_addReplacement = new DSButton(QStringLiteral("Add"), QuietButtonStyle{.small = true}, replacementInput);
    replacementRow->addWidget(m_addReplacement);
    replacementColumn->addWidget(replacementInput);
    column->addWidget(panel(replacements, 0, content()));
    column->addSpacing(24);

    column->addWidget(new SectionLabel(QStringLiteral("Vocabulary"), content()));
    column->addSpacing(10);
    auto* vocabulary = new QWidget;
    auto* vocabularyColumn = new QVBoxLayout(vocabulary);
    vocabularyColumn->setContentsMargins(0, 0, 0, 0);
    vocabularyColumn->setSpacing(0);
    // Holds one widget at a time, either the empty state or the chip grid, above the fixed divider
    // and input row.
    m_vocabularyTop = new QVBoxLayout();
    m_vocabularyTop->setSpacing(0);
    vocabularyColumn->addLayout(m_vocabularyTop);
    vocabularyColumn->addWidget(new Divider(vocabulary));
    auto* vocabularyInput = new QWidget(vocabulary);
    QHBoxLayout* vocabularyRow = inputRow(vocabularyInput);
    m_newVocab = field(QStringLiteral("Add a name or term the transcriber should know…"), vocabularyInput);
    vocabularyRow->addWidget(m_newVocab, 1);
    m_addVocab = new DSButton(QStringLiteral("Add"), QuietButtonStyle{.small = true}, vocabularyInput);
    vocabularyRow->addWidget(m_addVocab);
    vocabularyColumn->addWidget(vocabularyInput);
    vocabularyColumn->addWidget(new Divider(vocabulary));
    auto* noteHolder = new QWidget(vocabulary);
    auto* noteMargins = new QVBoxLayout(noteHolder);
    noteMargins->setContentsMargins(12, 8, 12, 8);
    auto* note = new DSText(noteHolder);
    note->setStyle({10.5, QFont::Normal, DS::FontDesign::standard});
    note->setColor({DS::ink3, 1});
    note->setText(QStringLiteral("Vocabulary guides Whisper models. Parakeet doesn't support it yet — use a "
                                 "replacement for exact rewrites."));
    note->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    note->setObjectName(QStringLiteral("vocabularyNote"));
    noteMargins->addWidget(note);
    vocabularyColumn->addWidget(noteHolder);
    column->addWidget(panel(vocabulary, 0, content()));

    // Return in either replacement field and the Add button all go through addReplacement. That
    // method refuses incomplete input itself, so the disabled button is not the only guard.
    connect(m_newOriginal, &QLineEdit::returnPressed, this, [this] { addReplacement(); });
    connect(m_newWith, &QLineEdit::returnPressed, this, [this] { addReplacement(); });
    connect(m_addReplacement, &QAbstractButton::clicked, this, [this] { addReplacement(); });
    connect(m_newVocab, &QLineEdit::returnPressed, this, [this] { addVocab(); });
    connect(m_addVocab, &QAbstractButton::clicked, this, [this] { addVocab(); });
    // Any edit in the three fields re-evaluates both buttons' enabled state.
    for (DSField* each : {m_newOriginal, m_newWith, m_newVocab})
        connect(each, &QLineEdit::textChanged, this, [this] { updateButtons(); });

    // Both panels are built here directly from m_settings: reload() would skip them, because the
    // page's copy already equals the store's record.
    rebuildReplacements();
    rebuildVocabulary();
    updateButtons();
}

// Walks inward from both ends past horizontal space and returns what lies between. Example: "\t
// gRPC " gives start 3 and end 7, so the result is "gRPC". Text made only of spaces ends with
// start == end and yields an empty string.
QString DictionaryView::trimmedWhitespaces(const QString& text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isHorizontalSpace(text[start]))
        ++start;
    while (end > start && isHorizontalSpace(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

bool DictionaryView::canAddReplacement() const {
    // Both sides must be non-empty after trimming; text made only of whitespace counts as empty.
    return !trimmedWhitespaces(m_newOriginal->text()).isEmpty() &&
           !trimmedWhitespaces(m_newWith->text()).isEmpty();
}

void DictionaryView::showEvent(QShowEvent* event) {
    // Each time the page is shown, it picks up changes made to the store elsewhere and rebuilds
    // only the lists that differ.
    DSPage::showEvent(event);
    reload();
}

void DictionaryView::addReplacement() {
    // Guards the Return-key path, which does not go through the button's enabled state.
    if (!canAddReplacement())
        return;
    // Appends to the store's record, not to m_settings. The id on the entry built here is what
    // removeReplacement later matches on.
    Store::shared().settings.replacements.append(
        Replacement::make(trimmedWhitespaces(m_newOriginal->text()), trimmedWhitespaces(m_newWith->text())));
    saveAndReload();
    // The fields are cleared only after the save and rebuild. Their textChanged signal then
    // disables the button again.
    m_newOriginal->clear();
    m_newWith->clear();
}

void DictionaryView::removeReplacement(const QString& id) {
    // Removes every entry with that id. An id that is no longer present removes nothing, but the
    // record is still saved and reloaded.
    Store::shared().settings.replacements.removeIf([&id](const Replacement& each) { return each.id == id; });
    saveAndReload();
}

void DictionaryView::addVocab() {
    const QString word = trimmedWhitespaces(m_newVocab->text());
    // Checked against the page's copy: a duplicate leaves the typed text for the user to change.
    if (word.isEmpty() || m_settings.vocabulary.contains(word))
        return;
    // Appended at the end, so the chips keep the order in which words were added.
    Store::shared().settings.vocabulary.append(word);
    saveAndReload();
    m_newVocab->clear();
}

void DictionaryView::removeVocab(const QString& word) {
    // removeAll drops every occurrence of the word, so any duplicates in the stored list go
    // together.
    Store::shared().settings.vocabulary.removeAll(word);
    saveAndReload();
}

void DictionaryView::saveAndReload() {
    // A failed save keeps the change in the store's record for this run; the page has nothing to
    // add to that, so the result is dropped.
    (void)Store::shared().saveSettings();
    reload();
}

void DictionaryView::reload() {
    const AppSettingsFile& stored = Store::shared().settings;
    // Each list is compared with the previous copy before that copy is overwritten. Rebuilding
    // only on change keeps existing widgets, and chips already made, when for example showEvent
    // runs with nothing new.
    const bool replacementsChanged = stored.replacements != m_settings.replacements;
    const bool vocabularyChanged = stored.vocabulary != m_settings.vocabulary;
    // The whole record is copied, so settings() matches the store even when neither list changed.
    m_settings = stored;
    if (replacementsChanged)
        rebuildReplacements();
    if (vocabularyChanged)
        rebuildVocabulary();
}

void DictionaryView::rebuildReplacements() {
    // takeAt(0) returns null once the layout is empty, which ends the loop. Rows and dividers are
    // discarded rather than deleted, because the clicked delete button may belong to one of these
    // rows.
    while (QLayoutItem* item = m_replacementList->takeAt(0)) {
        discard(item->widget());
        // Deleting the layout item frees only its wrapper; the widget itself goes through discard.
        delete item;
    }
    // m_rows pointed at the discarded rows. It is refilled below in the same order as the stored
    // list.
    m_rows.clear();
    for (const Replacement& replacement : std::as_const(m_settings.replacements)) {
        auto* row = new ReplacementRow(
            replacement, [this, id = replacement.id] { removeReplacement(id); }, content());
        m_replacementList->addWidget(row);
        // Each row gets its own divider after it, so the last row is also separated from the input
        // row below.
        m_replacementList->addWidget(new Divider(content()));
        m_rows.append(row);
    }
}

void DictionaryView::rebuildVocabulary() {
    // m_chips is reset right after the old grid is discarded, so chips() never points at a grid on
    // its way out.
    discard(m_vocabularyContent);
    m_chips = nullptr;
    if (m_settings.vocabulary.isEmpty()) {
        m_vocabularyContent = new EmptyStateView(
            QStringLiteral("character.book.closed"), QStringLiteral("No custom vocabulary yet"),
            QStringLiteral("Names and jargon you add here are spelled right every time."), content());
        m_vocabularyContent->setObjectName(QStringLiteral("vocabularyEmpty"));
    } else {
        m_vocabularyContent = new QWidget(content());
        auto* padded = new QVBoxLayout(m_vocabularyContent);
        padded->setContentsMargins(16, 16, 16, 16);
        m_chips = new FlowLayoutChips(
            m_settings.vocabulary, [this](const QString& word) { removeVocab(word); }, m_vocabularyContent);
        padded->addWidget(m_chips);
    }
    // The previous widget was hidden by discard and leaves the layout when it is deleted, so only
    // the new one shows.
    m_vocabularyTop->addWidget(m_vocabularyContent);
}

void DictionaryView::updateButtons() {
    m_addReplacement->setEnabled(canAddReplacement());
    // The vocabulary button checks only for non-empty text. A duplicate word still enables it;
    // addVocab then does nothing and leaves the text in place.
    m_addVocab->setEnabled(!trimmedWhitespaces(m_newVocab->text()).isEmpty());
}
