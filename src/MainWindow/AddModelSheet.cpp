#include "MainWindow/AddModelSheet.h"

#include "State/CatalogModel.h"
#include "State/ModelCatalog.h"
#include "UI/DS.h"
#include "UI/DSButton.h"
#include "UI/DSField.h"
#include "UI/DSText.h"
#include "UI/SymbolView.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

constexpr int sheetWidth = 460;

// One segment of the source picker: its title, on a raised capsule while selected.
class Segment : public QAbstractButton {
public:
    Segment(const QString& title, QWidget* parent) : QAbstractButton(parent) {
        setText(title);
        setCheckable(true);
        setAutoExclusive(true);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        return {QFontMetrics(font13()).horizontalAdvance(text()) + 24, QFontMetrics(font13()).height() + 8};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (isChecked()) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 6, 6);
            painter.fillPath(shape, DS::bgRaised.resolve());
            painter.setPen(QPen(DS::line.resolve(), 1));
            painter.drawPath(shape);
        }
        painter.setFont(font13());
        painter.setPen(isChecked() ? DS::ink.resolve() : DS::ink2.resolve());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    static QFont font13() { return DS::TextStyle{13, QFont::Medium, DS::FontDesign::standard}.font(); }
};

// The chosen folder on one line, in small monospaced type, shortened in the middle so both the
// start of the path and the folder's own name stay readable.
class PathLabel : public QWidget {
public:
    explicit PathLabel(QWidget* parent) : QWidget(parent) {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setMinimumWidth(1);
    }
    void setPath(const QString& path) {
        m_path = path;
        updateGeometry();
        update();
    }
    QString shown() const { return QFontMetrics(font10()).elidedText(m_path, Qt::ElideMiddle, width()); }
    QSize sizeHint() const override {
        return {QFontMetrics(font10()).horizontalAdvance(m_path) + 1, QFontMetrics(font10()).height()};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font10());
        painter.setPen(DS::ink3.resolve());
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown());
    }

private:
    static QFont font10() { return DS::TextStyle{10.5, QFont::Normal, DS::FontDesign::monospaced}.font(); }
    QString m_path;
};

class SunkenTrack : public QWidget {
public:
    explicit SunkenTrack(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(shape, DS::bgSunken.resolve());
    }
};

class Surface : public QWidget {
public:
    explicit Surface(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DS::bg.resolve()); }
};

DSText* captionText(const QString& text, DS::Color color, QWidget* parent) {
    auto* caption = new DSText(parent);
    caption->setStyle(DS::Text::caption);
    caption->setColor({color, 1});
    caption->setText(text);
    caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    caption->setMinimumWidth(1);
    return caption;
}

// A titled single-line field: the title in the label look, then the field with its prompt.
DSField* field(QVBoxLayout* form, const QString& title, const QString& prompt, QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    auto* label = new DSText(holder);
    label->setLabelLook(DS::ink3);
    label->setText(title);
    column->addWidget(label);
    auto* input = new DSField(holder);
    input->setPlaceholderText(prompt);
    column->addWidget(input);
    form->addWidget(holder);
    return input;
}

// The message under a form, after the warning symbol, in the danger colour; hidden while empty.
DSText* errorLabel(QVBoxLayout* form, QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 12, DS::danger, holder), 0,
                   Qt::AlignTop);
    DSText* message = captionText({}, DS::danger, holder);
    row->addWidget(message, 1);
    holder->hide();
    form->addWidget(holder);
    return message;
}

// Spaces and tabs at either end; line breaks stay, as the catalogue would keep them.
QString trimSpacesAndTabs(const QString& text) {
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

QString folderName(const std::filesystem::path& folder) {
    const std::filesystem::path normal = folder.lexically_normal();
    return QString::fromStdString(
        (normal.has_filename() ? normal.filename() : normal.parent_path().filename()).string());
}

} // namespace

QString AddModelSheet::rawValue(Source source) {
    return source == Source::localFolder ? QStringLiteral("Local folder") : QStringLiteral("Hugging Face");
}

AddModelSheet::AddModelSheet(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Add a model"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(sheetWidth);
    setMinimumHeight(360);
    setMaximumHeight(520);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* background = new Surface(this);
    outer->addWidget(background);
    auto* sheet = new QVBoxLayout(background);
    sheet->setContentsMargins(0, 0, 0, 0);
    sheet->setSpacing(0);

    auto* scroller = new QScrollArea(background);
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->viewport()->setAutoFillBackground(false);
    auto* body = new Surface;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);

    auto* titleBlock = new QVBoxLayout();
    titleBlock->setSpacing(4);
    auto* title = new DSText(body);
    title->setStyle(DS::Text::titleS);
    title->setColor({DS::ink, 1});
    title->setText(QStringLiteral("Add a model"));
    titleBlock->addWidget(title);
    DSText* subtitle = captionText(QStringLiteral("Point Corvalen at any Whisper model in safetensors form."),
                                   DS::ink3, body);
    subtitle->setMaxLines(1);
    titleBlock->addWidget(subtitle);
    column->addLayout(titleBlock);

    auto* track = new SunkenTrack(body);
    auto* segments = new QHBoxLayout(track);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    for (Source each : {Source::huggingFace, Source::localFolder}) {
        auto* segment = new Segment(rawValue(each), track);
        segment->setChecked(each == m_source);
        connect(segment, &QAbstractButton::clicked, this, [this, each] { setSource(each); });
        segments->addWidget(segment);
        m_segments[int(each)] = segment;
    }
    column->addWidget(track);

    m_forms = new QStackedWidget(body);
    auto* hubForm = new QWidget;
    auto* hub = new QVBoxLayout(hubForm);
    hub->setContentsMargins(0, 0, 0, 0);
    hub->setSpacing(12);
    const QString defaultRepo = QString::fromLatin1(defaultModelRepository);
    m_repo = field(hub, QStringLiteral("Repository"), defaultRepo, hubForm);
    m_repo->setText(defaultRepo);
    m_variant = field(hub, QStringLiteral("Model name"), QStringLiteral("openai_whisper-medium"), hubForm);
    m_hfDisplayName =
        field(hub, QStringLiteral("Display name (optional)"), QStringLiteral("My Medium"), hubForm);
    hub->addWidget(captionText(
        QStringLiteral("Any model-hub repository laid out this way works: one folder per model, each with "
                       "config.json, tokenizer.json and model.safetensors. Name the repository and the model "
                       "folder inside it; the model downloads as soon as it is added. Models run on this "
                       "computer, so only add repositories you trust."),
        DS::ink3, hubForm));
    m_hfError = errorLabel(hub, hubForm);
    hub->addStretch(1);
    m_forms->addWidget(hubForm);

    auto* localForm = new QWidget;
    auto* local = new QVBoxLayout(localForm);
    local->setContentsMargins(0, 0, 0, 0);
    local->setSpacing(12);
    auto* chooser = new QHBoxLayout();
    chooser->setSpacing(10);
    m_chooseFolder = new DSButton(QStringLiteral("Choose Folder…"), QuietButtonStyle{}, localForm);
    m_chooseFolder->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    chooser->addWidget(m_chooseFolder);
    m_folderPath = new PathLabel(localForm);
    m_folderPath->hide();
    chooser->addWidget(m_folderPath, 1);
    local->addLayout(chooser);
    m_localDisplayName =
        field(local, QStringLiteral("Display name (optional)"), QStringLiteral("My Model"), localForm);
    local->addWidget(
        captionText(QStringLiteral("Pick a Whisper model folder: the one holding config.json, "
                                   "tokenizer.json and model.safetensors. Corvalen uses it right "
                                   "where it is."),
                    DS::ink3, localForm));
    m_localError = errorLabel(local, localForm);
    local->addStretch(1);
    m_forms->addWidget(localForm);
    column->addWidget(m_forms);
    column->addStretch(1);
    scroller->setWidget(body);
    sheet->addWidget(scroller, 1);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(24, 24, 24, 24);
    m_cancel =
        new DSButton(QStringLiteral("Cancel"), GhostButtonStyle{.small = false, .tint = DS::ink}, background);
    buttons->addWidget(m_cancel);
    buttons->addStretch(1);
    m_add = new DSButton(QStringLiteral("Add Model"), PrimaryButtonStyle{}, background);
    m_add->setSymbol(QStringLiteral("plus"));
    buttons->addWidget(m_add);
    sheet->addLayout(buttons);

    connect(m_cancel, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(m_add, &QAbstractButton::clicked, this, [this] { add(); });
    connect(m_chooseFolder, &QAbstractButton::clicked, this, [this] { chooseFolder(); });
    for (DSField* each : {m_repo, m_variant})
        connect(each, &QLineEdit::textChanged, this, [this] { updateAddButton(); });
    updateAddButton();
    m_body = body;
    m_buttonRow = buttons;
    fitHeight();
}

void AddModelSheet::fitHeight() {
    // As tall as the form needs, between 360 and 520; beyond that the form scrolls.
    // Measured at the width left beside a scroll bar, so a form that fits never shows one.
    const int bodyHeight = std::max(m_body->layout()->totalHeightForWidth(sheetWidth - 16),
                                    m_body->layout()->totalMinimumSize().height()) +
                           2;
    const int buttonsHeight = m_buttonRow->totalSizeHint().height();
    resize(sheetWidth, std::clamp(bodyHeight + buttonsHeight, 360, 520));
}

void AddModelSheet::setSource(Source source) {
    m_source = source;
    m_segments[int(source)]->setChecked(true);
    m_forms->setCurrentIndex(int(source));
    updateAddButton();
    fitHeight();
}

bool AddModelSheet::canAdd() const {
    if (m_source == Source::localFolder)
        return m_folder.has_value();
    return !trimSpacesAndTabs(m_repo->text()).isEmpty() && !trimSpacesAndTabs(m_variant->text()).isEmpty();
}

QString AddModelSheet::shownFolderPath() const {
    return static_cast<PathLabel*>(m_folderPath)->shown();
}

double AddModelSheet::addButtonOpacity() const {
    return m_add->opacity();
}

void AddModelSheet::updateAddButton() {
    const bool enabled = canAdd() && !m_validating;
    m_add->setEnabled(enabled);
    m_add->setOpacity(enabled ? 1.0 : 0.4);
}

void AddModelSheet::setValidating(bool validating) {
    m_validating = validating;
    m_add->setText(validating ? QStringLiteral("Checking…") : QStringLiteral("Add Model"));
    m_add->setSymbol(validating ? QString() : QStringLiteral("plus"));
    m_add->updateGeometry();
    updateAddButton();
}

void AddModelSheet::setHubError(const std::optional<QString>& message) {
    m_hfError->setText(message.value_or(QString()));
    m_hfError->parentWidget()->setVisible(message.has_value());
    fitHeight();
}

void AddModelSheet::setLocalError(const std::optional<QString>& message) {
    m_localError->setText(message.value_or(QString()));
    m_localError->parentWidget()->setVisible(message.has_value());
    fitHeight();
}

void AddModelSheet::add() {
    if (!canAdd() || m_validating)
        return;
    if (m_source == Source::localFolder) {
        const std::optional<QString> refused =
            ModelCatalog::shared().addCustomLocal(*m_folder, m_localDisplayName->text(), ModelKind::voice);
        if (refused)
            setLocalError(refused);
        else
            accept();
        return;
    }
    setValidating(true);
    setHubError(std::nullopt);
    addFromHub(this, m_repo->text(), m_variant->text(), m_hfDisplayName->text());
}

QCoro::Task<void> AddModelSheet::addFromHub(QPointer<AddModelSheet> sheet, QString repo, QString variant,
                                            QString displayName) {
    // No cancel token: closing the sheet must not stop the check or the admission it leads to.
    auto checking = ModelCatalog::shared().addCustomHuggingFace(std::move(repo), std::move(variant),
                                                                std::move(displayName), ModelKind::voice);
    const std::optional<QString> refused = co_await std::move(checking);
    if (!sheet)
        co_return;
    sheet->setValidating(false);
    if (refused)
        sheet->setHubError(refused);
    else
        sheet->accept();
}

void AddModelSheet::chooseFolder() {
    if (m_folderDialog)
        return;
    auto* dialog = new QFileDialog(this, QStringLiteral("Choose a Whisper model folder (with config.json, "
                                                        "tokenizer.json and model.safetensors)"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& chosen) {
        if (chosen.isEmpty())
            return;
        m_folder = std::filesystem::path(chosen.toStdString());
        static_cast<PathLabel*>(m_folderPath)->setPath(chosen);
        m_folderPath->setToolTip(chosen);
        m_folderPath->show();
        m_localDisplayName->setPlaceholderText(folderName(*m_folder));
        setLocalError(std::nullopt);
        updateAddButton();
    });
    m_folderDialog = dialog;
    dialog->open();
}
