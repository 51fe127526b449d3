/*
 * Builds and runs the editor for one dictation mode around a working copy, m_mode, which every
 * control changes only through edit(). edit() applies the change to a copy, drops changes that
 * alter nothing, restarts a single-shot save timer and calls refresh(). refresh() is the one place
 * where control states are worked out from the mode and from outside state: the speech engine the
 * model id resolves to, the formatter availability polled each second while shown, and AppState's
 * active mode key. A write happens when the timer fires, followed by the onSaved callback, or at
 * once through saveNow() on hide, on application quit and on destruction, which skip the callback.
 * The panels create every member widget that refresh() touches, so the constructor calls it only
 * after all of them are built.
 */
#include "MainWindow/ModeEditorView.h"

#include "Engine/CohereEngine.h"
#include "Engine/ParakeetEngine.h"
#include "Persistence/Store.h"
#include "State/AppState.h"
#include "State/ModelCatalog.h"
#include "Support/CVLog.h"
#include "UI/ButtonStyles.h"
#include "UI/DS.h"
#include "UI/DSButton.h"
#include "UI/DSField.h"
#include "UI/DSRow.h"
#include "UI/DSText.h"
#include "UI/LanguagePicker.h"
#include "UI/Panel.h"
#include "UI/SectionLabel.h"
#include "UI/StatusPill.h"
#include "UI/Symbols.h"
#include "UI/TechToggle.h"

#include <QApplication>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Opacity that setDimmed gives a disabled widget; opacityOf reads it back.
constexpr double dimmedOpacity = 0.4;

// One-pixel hairline that separates rows inside a panel.
class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent = nullptr) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DS::line.resolve()); }
};

// The mode's symbol on a sunken 28-point tile.
class IconTile : public QWidget {
public:
    explicit IconTile(QString symbol, QWidget* parent = nullptr)
        : QWidget(parent), m_symbol(std::move(symbol)) {
        setFixedSize(28, 28);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 7, 7);
        painter.fillPath(shape, DS::bgSunken.resolve());
        painter.setPen(QPen(DS::line.resolve(), 1));
        // The outline is inset by half a pixel so the 1-pixel stroke lies inside the tile instead
        // of being cut in half at its edge; the radius shrinks by the same 0.5 so it stays
        // concentric with the fill.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6.5, 6.5);
        // The 13-point symbol is inset 7.5 on each side, so 7.5 + 13 + 7.5 = 28 centres it on the
        // tile.
        Symbols::paint(painter, QRectF(7.5, 7.5, 13, 13), m_symbol, DS::ink2.resolve());
    }

private:
    QString m_symbol;
};

// A disabled row is drawn at 0.4 and takes no input; an enabled one at full strength.
void setDimmed(QWidget* widget, bool dimmed) {
    // Disabling a widget also disables its children, so a dimmed row ignores clicks on the control
    // it holds.
    widget->setEnabled(!dimmed);
    if (!dimmed) {
        // Qt deletes the installed effect when a new one, here none, is set, so undimming also
        // frees the opacity effect.
        widget->setGraphicsEffect(nullptr);
        return;
    }
    // An opacity effect is installed only when none is present, so repeated refreshes of a dimmed
    // widget keep the existing one instead of replacing it each time.
    if (!qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect())) {
        auto* effect = new QGraphicsOpacityEffect(widget);
        effect->setOpacity(dimmedOpacity);
        widget->setGraphicsEffect(effect);
    }
}

// Lays widgets side by side with no margins, each centred vertically, for a row's trailing slot;
// the holder has no parent until a layout adopts it.
QWidget* row(std::initializer_list<QWidget*> widgets, int spacing) {
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* widget : widgets)
        layout->addWidget(widget, 0, Qt::AlignVCenter);
    return holder;
}

// A section: its label above a panel of rows separated by hairlines.
QWidget* section(const QString& label, const QList<QWidget*>& rows) {
    auto* holder = new QWidget;
    auto* stack = new QVBoxLayout(holder);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);
    stack->addWidget(new SectionLabel(label));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // A divider goes before every row except the first, so n rows get n − 1 hairlines.
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (i > 0)
            column->addWidget(new Divider);
        column->addWidget(rows[i]);
    }
    stack->addWidget(panel(content, 0));
    return holder;
}

// Long texts (captions, the user's own name and description) wrap within the column instead of
// asking for their one-line width, which would push the rows past the pane.
void wraps(DSText* text) {
    // With an Ignored horizontal policy the layout disregards the text's width hint and gives it
    // the width that is left over.
    text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

TechToggle* toggle(const QString& label) {
    auto* toggle = new TechToggle;
    toggle->setAccessibleName(label);
    toggle->setText(label);
    return toggle;
}

} // namespace

// m_availability is seeded with the current availability, so the poll only calls refresh() once
// the value actually changes.
ModeEditorView::ModeEditorView(Mode mode, Action onSaved, Action onDelete, QWidget* parent)
    : DSPage(new QWidget, parent), m_mode(std::move(mode)), m_onSaved(std::move(onSaved)),
      m_onDelete(std::move(onDelete)), m_saveTimer(new QTimer(this)), m_availabilityTimer(new QTimer(this)),
      m_availability(Formatter::availability()) {
    // Single-shot, and scheduleSave restarts it on each edit, so a burst of typing becomes one
    // write saveDelayMs after the last keystroke.
    m_saveTimer->setSingleShot(true);
    m_saveTimer->setInterval(saveDelayMs);
    connect(m_saveTimer, &QTimer::timeout, this, [this] { saveDelayed(); });
    // The local model server comes and goes; its state is an atomic read, so the row follows it.
    m_availabilityTimer->setInterval(1000);
    // This timer runs only between showEvent and hideEvent, so polling happens only while the
    // editor is on screen.
    connect(m_availabilityTimer, &QTimer::timeout, this, [this] {
        if (Formatter::availability() != m_availability)
            refresh();
    });
    // A pending edit would be lost at exit because the timer would never fire, so quitting writes
    // it straight away.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { saveNow(); });
    // A change of the active mode made elsewhere updates the Activate row's title, caption and
    // button.
    connect(&AppState::shared(), &AppState::activeModeKeyChanged, this, [this] { refresh(); });
    // When the catalogue changes the picker is rebuilt; fillModelPicker blocks the combo box's
    // signals, so the rebuild never counts as an edit.
    connect(&ModelCatalog::shared(), &ModelCatalog::customModelsChanged, this, [this] { fillModelPicker(); });

    // A page of its own inside the Modes page: padded 24 within the 760-point column.
    column()->layout()->setContentsMargins(24, 24, 24, 24);
    auto* stack = new QVBoxLayout(content());
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(18);
    stack->addWidget(header());
    stack->addWidget(section(QStringLiteral("Identity"), {identityPanel()}));
    stack->addWidget(voicePanel());
    stack->addWidget(formattingPanel());
    stack->addWidget(activatePanel());
    stack->addWidget(deletePanel());
    auto* note = new DSText;
    note->setStyle(DS::TextStyle{10.5, QFont::Normal, DS::FontDesign::standard});
    note->setColor({DS::ink3, 1});
    note->setText(
        QStringLiteral("Filler removal is rule-based. Formatting runs on the local language model \u2014 "
                       "your words never leave this computer."));
    wraps(note);
    stack->addWidget(note);

    // Titles wrap too: a column wider than the pane would be laid out for a width it never gets,
    // and the wrapped captions would be cut short.
    for (DSRow* row : content()->findChildren<DSRow*>()) {
        wraps(row->titleText());
        if (row->captionText())
            wraps(row->captionText());
    }
    // The first refresh fills what the panels leave unset: check states, captions, pill and prompt
    // visibility, and dimming.
    refresh();
}

ModeEditorView::~ModeEditorView() {
    // Stops any pending timer and writes synchronously; the onSaved callback is not called on this
    // path.
    saveNow();
}

QWidget* ModeEditorView::header() {
    auto* holder = new QWidget;
    auto* stack = new QVBoxLayout(holder);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(2);
    // The header texts start empty; refresh() fills them with the name and the description, or a
    // fallback line when the description is empty.
    m_headerName = new DSText(holder);
    m_headerName->setStyle(DS::Text::titleS);
    m_headerName->setColor({DS::ink, 1});
    m_headerDescription = new DSText(holder);
    m_headerDescription->setStyle(DS::Text::caption);
    m_headerDescription->setColor({DS::ink3, 1});
    wraps(m_headerName);
    wraps(m_headerDescription);
    stack->addWidget(m_headerName);
    stack->addWidget(m_headerDescription);
    return holder;
}

QWidget* ModeEditorView::identityPanel() {
    m_name = new DSField;
    m_name->setPlaceholderText(QStringLiteral("Name"));
    m_name->setFixedWidth(200);
    m_name->setText(m_mode.name);
    // setText leaves the cursor at the end, so it is moved back to show the start of a long name.
    m_name->setCursorPosition(0);
    // textEdited fires only for the user's typing, not for setText, so filling the field never
    // counts as an edit.
    connect(m_name, &QLineEdit::textEdited, this,
            [this](const QString& text) { edit([&](Mode& m) { m.name = text; }); });
    // A mode without an icon name is shown with the "mic" symbol.
    auto* icon = new IconTile(m_mode.iconName.isEmpty() ? QStringLiteral("mic") : m_mode.iconName);

    m_description = new DSField;
    m_description->setPlaceholderText(QStringLiteral("What is this mode for?"));
    m_description->setFixedWidth(200);
    m_description->setText(m_mode.description);
    m_description->setCursorPosition(0);
    connect(m_description, &QLineEdit::textEdited, this,
            [this](const QString& text) { edit([&](Mode& m) { m.description = text; }); });

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new DSRow(QStringLiteral("Name"), std::nullopt, false, row({icon, m_name}, 8)));
    column->addWidget(new Divider);
    column->addWidget(new DSRow(QStringLiteral("Description"), std::nullopt, false, m_description));
    return content;
}

QWidget* ModeEditorView::voicePanel() {
    m_model = new QComboBox;
    m_model->setFixedWidth(180);
    // Filled before the signal connection below and under a QSignalBlocker, so the initial
    // selection writes nothing.
    fillModelPicker();
    // activated fires only when the user picks an item, not when refresh() calls setCurrentIndex,
    // so reselecting never loops back into edit().
    connect(m_model, &QComboBox::activated, this, [this](int index) {
        // The item data is the catalogue model id that fillModelPicker stored with addItem.
        const QString id = m_model->itemData(index).toString();
        edit([&](Mode& m) { m.voiceModelID = id; });
    });
    auto* modelRow = new DSRow(QStringLiteral("Speech model"), std::nullopt, false, m_model);

    m_unsupported = new StatusPill(PillKind::danger, QStringLiteral("Unsupported"), false);
    m_language = new LanguagePicker(m_mode.language, std::nullopt, std::nullopt);
    connect(m_language, &LanguagePicker::codePicked, this,
            [this](const QString& code) { edit([&](Mode& m) { m.language = code; }); });
    // This row gets an empty caption instead of std::nullopt because refresh() writes to its
    // captionText() on every pass; the translate and formatting rows are built the same way for
    // the same reason.
    m_languageRow =
        new DSRow(QStringLiteral("Language"), QString(), false, row({m_unsupported, m_language}, 8));

    m_translate = toggle(QStringLiteral("Translate to English"));
    // clicked carries the new checked state and is not emitted by setChecked, so refresh() can set
    // toggles without producing edits.
    connect(m_translate, &QAbstractButton::clicked, this,
            [this](bool on) { edit([&](Mode& m) { m.translateToEnglish = on; }); });
    m_translateRow = new DSRow(QStringLiteral("Translate to English"), QString(), false, m_translate);

    m_autocapitalize = toggle(QStringLiteral("Autocapitalize"));
    connect(m_autocapitalize, &QAbstractButton::clicked, this,
            [this](bool on) { edit([&](Mode& m) { m.autocapitalizeInsert = on; }); });

    m_filler = toggle(QStringLiteral("Remove filler words"));
    connect(m_filler, &QAbstractButton::clicked, this,
            [this](bool on) { edit([&](Mode& m) { m.removeFillerWords = on; }); });

    m_profanity = toggle(QStringLiteral("Filter profanity"));
    connect(m_profanity, &QAbstractButton::clicked, this,
            [this](bool on) { edit([&](Mode& m) { m.filterProfanity = on; }); });

    return section(
        QStringLiteral("Voice"),
        {modelRow, m_languageRow, m_translateRow,
         new DSRow(QStringLiteral("Autocapitalize"), std::nullopt, false, m_autocapitalize),
         new DSRow(QStringLiteral("Remove filler words"),
                   QStringLiteral("Drops um, uh, you-know when they're clearly filler."), false, m_filler),
         new DSRow(QStringLiteral("Filter profanity"),
                   QStringLiteral("Masks strong language: f\u2011word becomes f***."), false, m_profanity)});
}

QWidget* ModeEditorView::formattingPanel() {
    m_unavailable = new StatusPill(PillKind::neutral, QStringLiteral("Unavailable"), false);
    m_formatting = toggle(QStringLiteral("Format with the local language model"));
    connect(m_formatting, &QAbstractButton::clicked, this, [this](bool on) {
        // Switching on stores a fixed model id and switching off stores an empty one; refresh()
        // treats any non-empty languageModelID as formatting on.
        edit([&](Mode& m) { m.languageModelID = on ? QStringLiteral("apple-intelligence") : QString(); });
    });
    m_formattingRow = new DSRow(QStringLiteral("Format with the local language model"), QString(), false,
                                row({m_unavailable, m_formatting}, 8));

    m_promptArea = new QWidget;
    auto* area = new QVBoxLayout(m_promptArea);
    area->setContentsMargins(12, 12, 12, 12);
    area->setSpacing(8);
    auto* title = new DSText;
    title->setStyle(DS::Text::headline);
    title->setColor({DS::ink, 1});
    title->setText(QStringLiteral("Prompt"));
    m_resetPrompt =
        new DSButton(QStringLiteral("Reset prompt"), GhostButtonStyle{.small = true, .tint = DS::ink});
    connect(m_resetPrompt, &QAbstractButton::clicked, this,
            [this] { edit([](Mode& m) { m.prompt = Mode::cleanUp().prompt; }); });
    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(title, 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
    titleRow->addWidget(m_resetPrompt, 0, Qt::AlignVCenter);
    area->addLayout(titleRow);

    m_prompt = new QPlainTextEdit;
    QFont font = m_prompt->font();
    font.setPixelSize(12);
    m_prompt->setFont(font);
    m_prompt->setMinimumHeight(90);
    m_prompt->setFrameShape(QFrame::NoFrame);
    m_prompt->setPlainText(m_mode.prompt);
    QPalette palette = m_prompt->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, DS::ink.resolve());
    m_prompt->setPalette(palette);
    // textChanged also fires when refresh() calls setPlainText; at that point the text equals
    // m_mode.prompt, so the comparison keeps it from re-entering edit().
    connect(m_prompt, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = m_prompt->toPlainText();
        if (text != m_mode.prompt)
            edit([&](Mode& m) { m.prompt = text; });
    });
    // The editor sits on a sunken rounded well with a hairline.
    class Well : public QWidget {
    public:
        using QWidget::QWidget;

    protected:
        void paintEvent(QPaintEvent*) override {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath shape;
            shape.addRoundedRect(QRectF(rect()), 10, 10);
            painter.fillPath(shape, DS::bgSunken.resolve());
            painter.setPen(QPen(DS::line.resolve(), 1));
            // The same half-pixel inset as the icon tile keeps the hairline inside the well's
            // rounded edge.
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9.5, 9.5);
        }
    };
    auto* well = new Well;
    auto* wellLayout = new QVBoxLayout(well);
    wellLayout->setContentsMargins(6, 6, 6, 6);
    wellLayout->addWidget(m_prompt);
    area->addWidget(well);

    auto* hint = new DSText;
    hint->setStyle(DS::Text::caption);
    hint->setColor({DS::ink3, 1});
    hint->setText(QStringLiteral(
        "Empty runs the Clean Up prompt. The model sees the transcript and this text, nothing else."));
    wraps(hint);
    area->addWidget(hint);

    auto* holder = new QWidget;
    auto* stack = new QVBoxLayout(holder);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);
    stack->addWidget(new SectionLabel(QStringLiteral("Formatting")));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_formattingRow);
    // The divider and the prompt area are kept as members so refresh() can hide both while
    // formatting is off.
    m_promptDivider = new Divider;
    column->addWidget(m_promptDivider);
    column->addWidget(m_promptArea);
    stack->addWidget(panel(content, 0));
    return holder;
}

QWidget* ModeEditorView::activatePanel() {
    m_activate = new DSButton(QStringLiteral("Set active"), PrimaryButtonStyle{.small = true});
    // The title, caption and button of this row follow in refresh(), which runs on AppState's
    // activeModeKeyChanged.
    connect(m_activate, &QAbstractButton::clicked, this, [this] {
        AppState::shared().setActiveModeKey(m_mode.key);
        if (m_onSaved)
            m_onSaved();
    });
    m_activateRow = new DSRow(QStringLiteral("Ready to use it?"), QString(), false, m_activate);
    return section(QStringLiteral("Activate"), {m_activateRow});
}

QWidget* ModeEditorView::deletePanel() {
    // Only the key "default" counts as built in; its row gets its own title and caption, and its
    // delete button is dimmed and disabled.
    const bool builtIn = m_mode.key == QLatin1String("default");
    m_delete = new DSButton(QStringLiteral("Delete Mode\u2026"),
                            GhostButtonStyle{.small = true, .tint = DS::danger});
    connect(m_delete, &QAbstractButton::clicked, this, [this] {
        if (m_onDelete)
            m_onDelete();
    });
    m_deleteRow = new DSRow(
        builtIn ? QStringLiteral("This mode stays") : QStringLiteral("Delete this mode"),
        builtIn ? QStringLiteral("The built-in Voice to Text mode can't be deleted.")
                : QStringLiteral("Removes the mode and its settings. Your dictation history stays."),
        false, m_delete);
    setDimmed(m_delete, builtIn);
    return section(QStringLiteral("Danger zone"), {m_deleteRow});
}

// parakeet splits by version: v2 gives parakeetV2 and any other version gives parakeetV3.
// huggingFace, localFolder and any value the switch does not list all end as whisper.
ModeEditorView::Engine ModeEditorView::engineOf(const ModelRef& ref) {
    switch (ref.kind) {
    case ModelRef::Case::parakeet:
        return ref.version == ParakeetVersion::v2 ? Engine::parakeetV2 : Engine::parakeetV3;
    case ModelRef::Case::cohere:
        return Engine::cohere;
    case ModelRef::Case::huggingFace:
    case ModelRef::Case::localFolder:
        break;
    }
    return Engine::whisper;
}

// whisper and parakeetV2 give std::nullopt, which refresh() passes unchanged to
// LanguagePicker::setSupported.
SpeechLanguages::CodeSet ModeEditorView::engineLanguageCodes(Engine engine) {
    switch (engine) {
    case Engine::parakeetV3:
        return ParakeetEngine::supportedLanguageCodes();
    case Engine::cohere:
        return CohereEngine::supportedLanguageCodes();
    case Engine::whisper:
    case Engine::parakeetV2:
        break;
    }
    return std::nullopt;
}

// Only parakeetV3 and cohere have a name to hand to the picker; the other engines give
// std::nullopt.
std::optional<QString> ModeEditorView::pickerModelName(Engine engine) {
    switch (engine) {
    case Engine::parakeetV3:
        return QStringLiteral("Parakeet V3");
    case Engine::cohere:
        return QStringLiteral("Cohere Transcribe");
    case Engine::whisper:
    case Engine::parakeetV2:
        break;
    }
    return std::nullopt;
}

// The code is lower-cased before the lookup, so "DE" and "de" give the same answer. whisper and
// parakeetV2 are never flagged; refresh() dims the parakeetV2 language row instead.
bool ModeEditorView::languageUnsupported(Engine engine, const QString& language) {
    switch (engine) {
    case Engine::parakeetV3:
        // For parakeetV3 the empty language, auto-detect, counts as supported.
        return !language.isEmpty() && !ParakeetEngine::supportedLanguageCodes().contains(language.toLower());
    case Engine::cohere:
        // Cohere has no automatic detection: the empty language is as unsupported as any other.
        return !CohereEngine::supportedLanguageCodes().contains(language.toLower());
    case Engine::whisper:
    case Engine::parakeetV2:
        break;
    }
    return false;
}

// Example: cohere with "" is unsupported and empty, so it gets the no-auto-detect sentence; cohere
// with a code outside its set gets the sentence naming that language twice. parakeetV2 always gets
// its English-only line, whatever the language.
QString ModeEditorView::languageCaption(Engine engine, const QString& language) {
    const QString name = SpeechLanguages::name(language);
    const bool unsupported = languageUnsupported(engine, language);
    switch (engine) {
    case Engine::parakeetV2:
        return QStringLiteral("Parakeet V2 is English-only.");
    case Engine::parakeetV3:
        if (!unsupported)
            return QStringLiteral(
                "Parakeet V3 keeps to this language's alphabet. Auto-detect lets it guess, and "
                "short English takes have come back in Cyrillic.");
        return QStringLiteral("Parakeet V3 does not have ") + name + QStringLiteral(" \u2014 it will guess.");
    case Engine::whisper:
        return QStringLiteral("Auto-detect works well; naming the language is more accurate.");
    case Engine::cohere:
        break;
    }
    if (!unsupported)
        return QStringLiteral(
            "Cohere Transcribe transcribes the language named here \u2014 it has no auto-detect.");
    if (language.isEmpty())
        return QStringLiteral(
            "Cohere Transcribe has no auto-detect: takes come out in English until you name one "
            "of its 14 languages.");
    return QStringLiteral("Cohere Transcribe can\u2019t transcribe ") + name +
           QStringLiteral(
               ": takes come out in English. Pick one of its 14 languages, or use a Whisper model for ") +
           name + QStringLiteral(".");
}

// Only whisper gets the positive sentence; refresh() dims the translate row for every other
// engine, which therefore gets the switch-models advice.
QString ModeEditorView::translateCaption(Engine engine) {
    switch (engine) {
    case Engine::whisper:
        return QStringLiteral("Speak any language \u2014 the text comes out in English.");
    case Engine::cohere:
        return QStringLiteral(
            "Cohere Transcribe writes what you say in the language you say it \u2014 switch to a "
            "Whisper model to translate.");
    case Engine::parakeetV2:
    case Engine::parakeetV3:
        break;
    }
    return QStringLiteral("Parakeet writes what you say in the language you say it \u2014 switch to a "
                          "Whisper model to translate.");
}

// deviceNotEligible, and any value the switch does not list, fall through to the final sentence.
QString ModeEditorView::formattingCaption(Formatter::Availability availability) {
    switch (availability) {
    case Formatter::Availability::available:
        return QStringLiteral("The local language model rewrites the take under the prompt below. Nothing "
                              "leaves this computer.");
    case Formatter::Availability::needsMacOS26:
        return QStringLiteral("Needs Linux 26");
    case Formatter::Availability::appleIntelligenceNotEnabled:
        return QStringLiteral("Turn on the local language model in the system settings");
    case Formatter::Availability::modelNotReady:
        return QStringLiteral("The local language model is still downloading its model");
    case Formatter::Availability::deviceNotEligible:
        break;
    }
    return QStringLiteral("This computer can\u2019t run the local language model");
}

// Gives 0.4 for a widget dimmed by setDimmed and 1 for one with no opacity effect.
double ModeEditorView::opacityOf(const QWidget* widget) {
    if (const auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(widget->graphicsEffect()))
        return effect->opacity();
    return 1;
}

// Resolved from the catalogue on each call, so a new voiceModelID shows its engine at the next
// refresh().
ModeEditorView::Engine ModeEditorView::engine() const {
    return engineOf(ModelCatalog::shared().resolve(m_mode.voiceModelID));
}

// True from an edit until the timer fires or saveNow() stops it.
bool ModeEditorView::isSavePending() const {
    return m_saveTimer->isActive();
}

// The change is applied to a copy so it can be compared with the current mode. An equal result,
// such as ticking a toggle that is already on, schedules nothing and skips refresh().
void ModeEditorView::edit(const std::function<void(Mode&)>& change) {
    Mode changed = m_mode;
    change(changed);
    if (changed == m_mode)
        return;
    m_mode = std::move(changed);
    scheduleSave();
    refresh();
}

void ModeEditorView::scheduleSave() {
    // Starting a running timer restarts it, so the delay is counted from the last edit.
    m_saveTimer->start();
}

void ModeEditorView::saveDelayed() {
    // Only the timed path tells the owner through onSaved.
    writeMode();
    if (m_onSaved)
        m_onSaved();
}

void ModeEditorView::saveNow() {
    // Stopping first means the timer cannot write the same copy again later.
    m_saveTimer->stop();
    writeMode();
}

void ModeEditorView::writeMode() {
    const Result<bool> saved = Store::shared().saveExisting(m_mode);
    // A failed write is logged; the copy stays in memory and is written again at the next save.
    if (!saved) {
        CVLog::emit(QStringLiteral("modes: could not save ") + m_mode.key + QStringLiteral(": ") +
                        QString::fromStdString(saved.error().sentence),
                    true);
        return;
    }
    // Only a true value is reported to AppState.
    if (saved.value())
        AppState::shared().noteModeSaved(m_mode.key);
}

void ModeEditorView::fillModelPicker() {
    // Blocks every combo-box signal while the items are cleared, added and reselected.
    const QSignalBlocker blocker(m_model);
    m_model->clear();
    for (const CatalogModel& model : ModelCatalog::shared().voiceModels())
        m_model->addItem(model.displayName, model.id);
    // An id that is no catalogue row (a removed model) chooses nothing and stays stored.
    m_model->setCurrentIndex(m_model->findData(m_mode.voiceModelID));
}

void ModeEditorView::refresh() {
    m_headerName->setText(m_mode.name);
    m_headerDescription->setText(m_mode.description.isEmpty()
                                     ? QStringLiteral("Raw transcription, exactly as you said it.")
                                     : m_mode.description);

    // The current item is reselected only when it differs from the mode's id; findData gives -1
    // for an id the catalogue lacks, which leaves nothing selected.
    if (m_model->currentData().toString() != m_mode.voiceModelID)
        m_model->setCurrentIndex(m_model->findData(m_mode.voiceModelID));

    // The engine is resolved once here and used for both the language row and the translate row.
    const Engine current = engine();
    m_language->setCode(m_mode.language);
    m_language->setSupported(engineLanguageCodes(current), pickerModelName(current));
    m_unsupported->setVisible(languageUnsupported(current, m_mode.language));
    m_languageRow->captionText()->setText(languageCaption(current, m_mode.language));
    // The language row is dimmed for parakeetV2; the translate row is dimmed for every engine
    // except whisper.
    setDimmed(m_languageRow, current == Engine::parakeetV2);
    m_translateRow->captionText()->setText(translateCaption(current));
    setDimmed(m_translateRow, current != Engine::whisper);

    m_translate->setChecked(m_mode.translateToEnglish);
    m_autocapitalize->setChecked(m_mode.autocapitalizeInsert);
    // A flag the mode has not set counts as off.
    m_filler->setChecked(m_mode.removeFillerWords.value_or(false));
    m_profanity->setChecked(m_mode.filterProfanity.value_or(false));

    // Stored so the one-second poll compares against what is currently shown.
    m_availability = Formatter::availability();
    const bool available = m_availability == Formatter::Availability::available;
    m_formattingRow->captionText()->setText(formattingCaption(m_availability));
    m_unavailable->setVisible(!available);
    setDimmed(m_formattingRow, !available);
    // Formatting counts as on whenever languageModelID is set, even when unavailable: the toggle
    // stays checked inside a dimmed row.
    const bool formattingOn = !m_mode.languageModelID.isEmpty();
    m_formatting->setChecked(formattingOn);
    m_promptDivider->setVisible(formattingOn);
    m_promptArea->setVisible(formattingOn);
    // The text is replaced only when it differs, because setPlainText also clears the editor's
    // undo history and moves the cursor.
    if (m_prompt->toPlainText() != m_mode.prompt)
        m_prompt->setPlainText(m_mode.prompt);
    // Reset is disabled while the prompt already equals the clean-up prompt.
    setDimmed(m_resetPrompt, m_mode.prompt == Mode::cleanUp().prompt);

    // When this mode is active the button reads "Active" and is dimmed, so it cannot be pressed
    // again.
    const bool active = m_mode.key == AppState::shared().activeModeKey();
    m_activateRow->titleText()->setText(active ? QStringLiteral("This is your active mode")
                                               : QStringLiteral("Ready to use it?"));
    m_activateRow->captionText()->setText(active
                                              ? QStringLiteral("Corvalen listens with it on every dictation.")
                                              : QStringLiteral("Make this the mode Corvalen listens with."));
    m_activate->setText(active ? QStringLiteral("Active") : QStringLiteral("Set active"));
    setDimmed(m_activate, active);
}

void ModeEditorView::showEvent(QShowEvent* event) {
    DSPage::showEvent(event);
    m_availabilityTimer->start();
    // A change of availability that happened while hidden is picked up on the next show instead of
    // after the first poll.
    if (Formatter::availability() != m_availability)
        refresh();
}

void ModeEditorView::hideEvent(QHideEvent* event) {
    DSPage::hideEvent(event);
    // Polling stops while the editor is off screen.
    m_availabilityTimer->stop();
    // Leaving the screen writes the copy at once; a mode deleted meanwhile is not written back.
    saveNow();
}
