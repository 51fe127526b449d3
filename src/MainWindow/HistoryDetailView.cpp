/*
 * Builds the detail pane for one saved take: a header with date and time, a playback card whose
 * waveform widget reads bar heights and the played count back from the pane, the transcript with
 * the metadata strip, and Copy and Delete actions. All text comes from the history store's record
 * for the entry through refreshMeta, which runs on construction, on every show, on each
 * metaCacheChanged and after setEntry. Bar heights are computed off the main thread by
 * loadAmplitudes inside a SafeTask keyed by the entry id and land in m_amplitudes. The audio
 * player is created lazily on the first play or seek, and setPlaying keeps the button, the repaint
 * timer and the bars in step with it.
 */
#include "MainWindow/HistoryDetailView.h"

#include "Engine/Paster.h"
#include "Platform/AudioPlayer.h"
#include "Platform/Clipboard.h"
#include "Speech/SpeechError.h"
#include "Speech/WavFile.h"
#include "State/HistoryStore.h"
#include "Support/Async.h"
#include "Support/UILocale.h"
#include "UI/DS.h"
#include "UI/DSButton.h"
#include "UI/DSText.h"
#include "UI/IconButton.h"
#include "UI/Panel.h"
#include "UI/SafeTask.h"
#include "UI/SectionLabel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

namespace {

// Bar i starts at x = 4i, so the last of the 48 bars ends at 47 × 4 + 2 = 190, which is
// stripWidth.
constexpr int barWidth = 2;
constexpr int barSpacing = 2;
constexpr int stripHeight = 24;

// The bars: each 2 wide and 6 + 16 × its amplitude tall, the played ones in the signal gradient.
class Waveform : public QWidget {
public:
    // The pane is kept only to read amplitudes and the played count and to forward seeks; the
    // constructor reparents this widget into the playback card right after creating it.
    explicit Waveform(HistoryDetailView* pane) : QWidget(pane), m_pane(pane) {
        setFixedSize(HistoryDetailView::stripWidth, stripHeight);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QList<float>& amplitudes = m_pane->amplitudes();
        const int played = m_pane->playedCount();
        QLinearGradient gradient(0, 0, width(), 0);
        gradient.setColorAt(0, DS::signalA.resolve());
        gradient.setColorAt(1, DS::signalB.resolve());
        const QColor rest = DS::lineStrong.resolve();
        for (int i = 0; i < HistoryDetailView::buckets; ++i) {
            // Missing amplitudes draw as 0: before the load finishes, or when the file cannot be
            // read, every bar is a flat 6 high.
            const double amplitude = i < amplitudes.size() ? double(amplitudes[i]) : 0.0;
            // Amplitudes are normalised to 0…1, so heights run from 6 to 22 inside the 24-high
            // strip; a full bar sits at y = (24 − 22) / 2 = 1.
            const double height = 6 + 16 * amplitude;
            const QRectF bar(i * (barWidth + barSpacing), (stripHeight - height) / 2, barWidth, height);
            QPainterPath shape;
            shape.addRoundedRect(bar, 1, 1);
            // The gradient spans the whole strip width, so a played bar takes the colour at its
            // own x position, not a gradient of its own.
            if (i < played)
                painter.fillPath(shape, gradient);
            else
                painter.fillPath(shape, rest);
        }
    }
    // A seek happens only when the left button is released inside the strip, so dragging off
    // before letting go cancels it; x = 95 gives 95 / 190 = 0.5, the middle of the take.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_pane->seek(event->position().x() / HistoryDetailView::stripWidth);
    }
    // Accepting the press keeps the matching release coming to this widget instead of letting the
    // press propagate to the card.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }

private:
    HistoryDetailView* m_pane;
};

// A cell of the strip: its label over its value.
QWidget* metaCell(const QString& label, bool mono, DSText** value) {
    auto* cell = new QWidget;
    auto* column = new QVBoxLayout(cell);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(4);
    auto* title = new DSText(cell);
    title->setLabelLook(DS::ink3);
    title->setText(label);
    column->addWidget(title);
    *value = new DSText(cell);
    (*value)->setStyle(mono ? DS::TextStyle{12, QFont::DemiBold, DS::FontDesign::monospaced}
                            : DS::Text::bodyS);
    (*value)->setColor({DS::ink, 1});
    (*value)->setMaxLines(1);
    (*value)->setMinimumWidth(1);
    (*value)->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(*value);
    // With the value's Ignored horizontal policy and minimum width of 1, a long model or mode name
    // is cut to one line instead of widening the strip, and each cell takes an equal share of the
    // row.
    cell->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return cell;
}

class VerticalDivider : public QWidget {
public:
    // One pixel drawn in the line colour between cells of the metadata strip.
    VerticalDivider() { setFixedWidth(1); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DS::line.resolve()); }
};

// Selectable transcript text, always plain.
QLabel* transcriptLabel(const DS::Color& color) {
    auto* label = new QLabel;
    // Plain text keeps a transcript that happens to contain markup from being rendered as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setFont(DS::Text::body.font());
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color.resolve());
    label->setPalette(palette);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return label;
}

// Strips only spaces and tabs at both ends, so "  hi\n" becomes "hi\n"; an all-blank string
// becomes empty.
QString trimBlanks(const QString& text) {
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

} // namespace

HistoryDetailView::HistoryDetailView(const HistoryEntry& entry, QWidget* parent)
    : QScrollArea(parent), m_history(HistoryStore::shared()), m_entry(entry) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette background = palette();
    background.setColor(QPalette::Window, DS::bg.resolve());
    setPalette(background);
    setAutoFillBackground(true);
    // The scroll area itself fills with the page background, and the viewport stays unpainted so
    // that colour shows through.
    viewport()->setAutoFillBackground(false);

    auto* outer = new QWidget;
    outer->setAutoFillBackground(false);
    auto* outerRow = new QHBoxLayout(outer);
    outerRow->setContentsMargins(26, 22, 26, 22);
    auto* stack = new QWidget(outer);
    stack->setMaximumWidth(620);
    auto* column = new QVBoxLayout(stack);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    // At most 620 wide at the leading edge; the rest of the width stays empty.
    outerRow->addWidget(stack, 1);
    // A zero stretch after the stack takes the leftover width so the stack stays at the leading
    // edge.
    outerRow->addStretch(0);
    setWidget(outer);

    // Header.
    auto* header = new QWidget(stack);
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    headerColumn->setSpacing(4);
    m_date = new DSText(header);
    m_date->setStyle(DS::Text::titleS);
    m_date->setColor({DS::ink, 1});
    m_date->setObjectName(QStringLiteral("historyDate"));
    headerColumn->addWidget(m_date);
    m_time = new DSText(header);
    m_time->setStyle({10.5, QFont::Normal, DS::FontDesign::monospaced});
    m_time->setColor({DS::ink3, 1});
    m_time->setObjectName(QStringLiteral("historyTime"));
    headerColumn->addWidget(m_time);
    column->addWidget(header);

    // Playback card.
    auto* card = new QWidget;
    auto* cardRow = new QHBoxLayout(card);
    cardRow->setContentsMargins(0, 0, 0, 0);
    cardRow->setSpacing(12);
    m_playButton = new IconButton(QStringLiteral("play.fill"), IconButtonStyle{DS::ink2}, card);
    m_playButton->setObjectName(QStringLiteral("historyPlay"));
    m_playButton->setToolTip(QStringLiteral("Play"));
    connect(m_playButton, &QAbstractButton::clicked, this, [this] { togglePlayback(); });
    cardRow->addWidget(m_playButton);
    m_waveform = new Waveform(this);
    // The Waveform constructor needs the pane for its data, then the widget is moved into the card
    // so the card's layout owns its position.
    m_waveform->setParent(card);
    m_waveform->setObjectName(QStringLiteral("historyWaveform"));
    cardRow->addWidget(m_waveform);
    cardRow->addStretch(1);
    m_duration = new DSText(card);
    m_duration->setStyle(DS::Text::data);
    m_duration->setColor({DS::ink2, 1});
    m_duration->setObjectName(QStringLiteral("historyDuration"));
    cardRow->addWidget(m_duration);
    column->addWidget(panel(card, 12));

    // Transcript, before clean-up and the strip: only with a record.
    m_metaBlock = new QWidget(stack);
    auto* metaColumn = new QVBoxLayout(m_metaBlock);
    metaColumn->setContentsMargins(0, 0, 0, 0);
    metaColumn->setSpacing(18);
    m_transcript = transcriptLabel(DS::ink);
    m_transcript->setObjectName(QStringLiteral("historyTranscript"));
    metaColumn->addWidget(panel(m_transcript, 16));
    m_rawBlock = new QWidget(m_metaBlock);
    auto* rawColumn = new QVBoxLayout(m_rawBlock);
    rawColumn->setContentsMargins(0, 0, 0, 0);
    rawColumn->setSpacing(10);
    rawColumn->addWidget(new SectionLabel(QStringLiteral("Before cleanup"), m_rawBlock));
    m_rawText = transcriptLabel(DS::ink2);
    m_rawText->setObjectName(QStringLiteral("historyRawText"));
    rawColumn->addWidget(panel(m_rawText, 16));
    metaColumn->addWidget(m_rawBlock);
    auto* strip = new QWidget;
    auto* stripRow = new QHBoxLayout(strip);
    stripRow->setContentsMargins(0, 0, 0, 0);
    stripRow->setSpacing(0);
    const struct {
        const char* label;
        bool mono;
    } cells[] = {{"Mode", false}, {"Model", false}, {"Duration", true}, {"Processing", true}};
    for (const auto& cell : cells) {
        // A divider goes before every cell except the first, so four cells get three dividers.
        if (!m_cellValues.isEmpty())
            stripRow->addWidget(new VerticalDivider);
        DSText* value = nullptr;
        // metaCell fills `value` through its out-parameter before the object name is set and the
        // pointer is stored.
        stripRow->addWidget(metaCell(QString::fromLatin1(cell.label), cell.mono, &value), 1);
        value->setObjectName(QStringLiteral("historyCell") + QString::fromLatin1(cell.label));
        m_cellValues.append(value);
    }
    metaColumn->addWidget(panel(strip, 0));
    column->addWidget(m_metaBlock);

    // Actions.
    auto* actions = new QHBoxLayout;
    auto* copy = new DSButton(QStringLiteral("Copy"), QuietButtonStyle{true}, stack);
    copy->setSymbol(QStringLiteral("doc.on.doc"));
    copy->setObjectName(QStringLiteral("historyCopy"));
    connect(copy, &QAbstractButton::clicked, this, [this] { copyTranscript(); });
    actions->addWidget(copy);
    actions->addStretch(1);
    auto* remove = new DSButton(QStringLiteral("Delete…"), GhostButtonStyle{true, DS::danger}, stack);
    remove->setObjectName(QStringLiteral("historyDelete"));
    connect(remove, &QAbstractButton::clicked, this, [this] { confirmDelete(); });
    actions->addWidget(remove);
    column->addLayout(actions);
    column->addStretch(1);

    // The bars move ten times a second while playing; otherwise nothing runs.
    m_tick.setInterval(100);
    // The timer only repaints; playedCount reads the player's position at paint time.
    connect(&m_tick, &QTimer::timeout, m_waveform, qOverload<>(&QWidget::update));

    m_amplitudeTask = new SafeTask(this, m_entry.id, [this](CancelToken token) -> QCoro::Task<void> {
        QPointer<HistoryDetailView> self(this);
        // Bars are read from output.wav in the take's folder; if the file is missing,
        // loadAmplitudes returns an empty list and the strip stays flat.
        const QString path = m_entry.folder + QStringLiteral("/output.wav");
        auto job = [path] { return loadAmplitudes(path, buckets); };
        auto loading = Async::runOffMain(std::move(job), Async::utilityPool());
        QList<float> values = co_await std::move(loading);
        // A result for a take no longer shown is dropped.
        if (!self || token.isCancelled())
            co_return;
        self->m_amplitudes = std::move(values);
        self->m_waveform->update();
        Q_EMIT self->amplitudesLoaded();
    });

    connect(&m_history, &HistoryStore::metaCacheChanged, this, [this] { refreshMeta(); });
    refreshMeta();
}

// Stops the player before the unique_ptr destroys it with the pane.
HistoryDetailView::~HistoryDetailView() {
    if (m_player)
        m_player->stop();
}

void HistoryDetailView::setEntry(const HistoryEntry& entry) {
    // The same id (for example a folder moved with the data root) keeps the player, its position
    // and the bars, and only the text is refreshed.
    const bool switched = entry.id != m_entry.id;
    m_entry = entry;
    if (switched) {
        if (m_player)
            m_player->stop();
        m_player.reset();
        setPlaying(false);
        // The old take's bars go at once; a late result for it is dropped by the task.
        m_amplitudes.clear();
        m_waveform->update();
        m_amplitudeTask->setId(m_entry.id);
    }
    refreshMeta();
}

void HistoryDetailView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    // Refreshed on every show so the text matches the store's record whenever the pane appears
    // again.
    refreshMeta();
}

void HistoryDetailView::hideEvent(QHideEvent* event) {
    QScrollArea::hideEvent(event);
    // Stopped, not dropped: coming back shows the same take where it was.
    if (m_player)
        m_player->stop();
    setPlaying(false);
}

void HistoryDetailView::refreshMeta() {
    const std::optional<RecordingMeta> meta = m_history.meta(m_entry);
    m_date->setText(UILocale::formatDate(m_entry.date, "EEEEdMMMM"));
    m_time->setText(timeLine(meta));
    m_duration->setText(durationString(meta));
    // Without a record only the header and playback card show; the time line and duration then
    // fall back to 0:00.
    m_metaBlock->setVisible(meta.has_value());
    if (!meta)
        return;
    m_transcript->setText(meta->result);
    m_rawBlock->setVisible(showsRawText(*meta));
    m_rawText->setText(meta->rawResult);
    m_cellValues[0]->setText(meta->modeName);
    m_cellValues[1]->setText(meta->modelName);
    m_cellValues[2]->setText(secondsString(meta->duration));
    m_cellValues[3]->setText(secondsString(meta->processingTime));
}

QString HistoryDetailView::durationString(const std::optional<RecordingMeta>& meta) {
    // Rounded to whole seconds, halves away from zero: 90 500 ms gives 91 s, "1:31"; 3 725 000 ms
    // gives "62:05", since minutes are never wrapped into hours.
    const qint64 seconds = meta ? qint64(std::llround(double(meta->duration) / 1000.0)) : 0;
    return QString::asprintf("%lld:%02lld", static_cast<long long>(seconds / 60),
                             static_cast<long long>(seconds % 60));
}

QString HistoryDetailView::secondsString(qint64 milliseconds) {
    // "%.1f" always writes "." whatever the locale.
    return QString::asprintf("%.1fs", double(milliseconds) / 1000.0);
}

bool HistoryDetailView::showsRawText(const RecordingMeta& meta) {
    // Raw "hello " against final "hello" hides the panel; a difference in line breaks or in
    // wording shows it.
    return trimBlanks(meta.rawResult) != meta.result;
}

QString HistoryDetailView::timeLine(const std::optional<RecordingMeta>& meta) const {
    return UILocale::formatDate(m_entry.date, "jmm") + QStringLiteral(" · ") + durationString(meta);
}

QList<float> HistoryDetailView::loadAmplitudes(const QString& path, int buckets) {
    WavChannel channel;
    try {
        // A read failure is reported as SpeechError and becomes an empty result instead of
        // propagating.
        channel = readWavFirstChannel(path.toStdString());
    } catch (const SpeechError&) {
        return {};
    }
    const std::vector<float>& samples = channel.samples;
    const qint64 frames = qint64(samples.size());
    if (frames == 0 || buckets <= 0)
        return {};
    // The slice is at least one frame: 100 frames in 48 buckets gives slices of 2, which cover 96
    // frames, and the last 4 frames are left out.
    const qint64 size = std::max<qint64>(1, frames / buckets);
    QList<float> values(buckets, 0.0f);
    for (int b = 0; b < buckets; ++b) {
        const qint64 start = b * size;
        const qint64 end = std::min(start + size, frames);
        // With fewer frames than buckets (30 frames, slice 1), buckets 30 to 47 start at or past
        // the end and stay 0.
        if (start >= end)
            continue;
        float sum = 0;
        for (qint64 i = start; i < end; ++i)
            sum += samples[size_t(i)] * samples[size_t(i)];
        values[b] = std::sqrt(sum / float(end - start));
    }
    // The list is never empty here because buckets > 0; an all-silent file has a peak of 0 and
    // keeps every value 0 rather than dividing by it.
    const float peak = *std::max_element(values.cbegin(), values.cend());
    if (peak > 0)
        for (float& value : values)
            value /= peak;
    return values;
}

int HistoryDetailView::playedCount() const {
    const double progress =
        m_player && m_player->duration() > 0 ? m_player->currentTime() / m_player->duration() : 0.0;
    // Stopped at the very start shows no progress, but a paused or stopped position later in the
    // take keeps its bars coloured.
    if (!m_isPlaying && progress <= 0)
        return 0;
    // For example, 3 s into a 12 s take gives 0.25 × 48 = 12 played bars; the clamp keeps rounding
    // or an overshoot within 0…48.
    return std::clamp(int(progress * buckets), 0, buckets);
}

void HistoryDetailView::ensurePlayer() {
    if (m_player)
        return;
    // Opening can fail and leave m_player null; startPlaying and seek then do nothing, and the
    // button stays on Play.
    m_player = AudioPlayer::open(m_entry.folder + QStringLiteral("/output.wav"));
    if (!m_player)
        return;
    // The serial is captured by the finish handler below, so a finish from a player that has since
    // been replaced is recognised by its number.
    const quint64 serial = ++m_playerSerial;
    // The end arrives as a signal; it is acted on once the event loop is back, and only when it
    // still concerns the player shown and that player has not been started again meanwhile (a
    // finish of the previous take must not turn the button back while this one plays).
    connect(m_player.get(), &AudioPlayer::finished, this, [this, serial] {
        QMetaObject::invokeMethod(
            this,
            [this, serial] {
                if (serial != m_playerSerial || !m_player || m_player->isPlaying())
                    return;
                setPlaying(false);
            },
            Qt::QueuedConnection);
    });
}

void HistoryDetailView::startPlaying() {
    if (m_player)
        m_player->play();
    // The state follows what the player reports, so a play that did not start leaves the button
    // showing Play.
    setPlaying(m_player && m_player->isPlaying());
}

void HistoryDetailView::togglePlayback() {
    if (m_isPlaying) {
        if (m_player)
            m_player->pause();
        setPlaying(false);
        return;
    }
    ensurePlayer();
    startPlaying();
}

void HistoryDetailView::seek(double fraction) {
    ensurePlayer();
    if (!m_player)
        return;
    // The fraction is clamped to 0…1 and scaled by the player's duration, so clicking at 0.5 of a
    // 12 s take lands on 6 s.
    m_player->setCurrentTime(std::clamp(fraction, 0.0, 1.0) * m_player->duration());
    // A seek while stopped or paused also starts playback from the new position.
    if (!m_isPlaying)
        startPlaying();
    // Repaints at once rather than waiting up to 100 ms for the next tick.
    m_waveform->update();
}

void HistoryDetailView::setPlaying(bool playing) {
    m_isPlaying = playing;
    m_playButton->setSymbol(playing ? QStringLiteral("pause.fill") : QStringLiteral("play.fill"));
    m_playButton->setToolTip(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
    if (playing)
        m_tick.start();
    else
        m_tick.stop();
    m_waveform->update();
}

void HistoryDetailView::copyTranscript() {
    const std::optional<RecordingMeta> meta = m_history.meta(m_entry);
    Clipboard* clipboard = Paster::clipboard();
    if (!meta || !clipboard)
        return;
    // Copies the final text, not the raw text, as UTF-8 plain text; with no record or no clipboard
    // nothing is written.
    clipboard->write({{QStringLiteral("text/plain"), meta->result.toUtf8()}});
}

void HistoryDetailView::confirmDelete() {
    // Guards against a second confirmation while one is open; the flag is cleared on any way the
    // dialog finishes.
    if (m_confirmingDelete)
        return;
    m_confirmingDelete = true;
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("historyDeleteConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal and opened with open(), so the dialog does not block the event loop and its
    // result arrives through finished.
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Delete this dictation?"));
    box->setText(QStringLiteral("Delete this dictation?"));
    box->setInformativeText(QStringLiteral("The recording and transcript are moved to the Trash."));
    QPushButton* remove = box->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("historyDeleteConfirm"));
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // Copied now so Delete removes the take that was shown when the dialog opened, even if
    // setEntry switched the pane meanwhile.
    const HistoryEntry entry = m_entry;
    connect(box, &QMessageBox::finished, this, [this, box, remove, entry] {
        m_confirmingDelete = false;
        // Cancel, Escape and closing the window all count as not deleting, since only the Delete
        // button matches.
        if (box->clickedButton() != remove)
            return;
        if (m_player)
            m_player->stop();
        setPlaying(false);
        m_history.deleteEntry(entry);
    });
    box->open();
}
