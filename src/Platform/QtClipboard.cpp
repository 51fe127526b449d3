#include "Platform/QtClipboard.h"

#include "Platform/SelectionRequestWatch.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace {

// Formats the X selection protocol or Qt add on their own; copying them back would offer
// conversions the original owner never made.
bool isBookkeepingFormat(const QString& format) {
    static const QStringList protocolTargets{QStringLiteral("TARGETS"),   QStringLiteral("MULTIPLE"),
                                             QStringLiteral("TIMESTAMP"), QStringLiteral("SAVE_TARGETS"),
                                             QStringLiteral("DELETE"),    QStringLiteral("INCR")};
    return protocolTargets.contains(format) || format.startsWith(QLatin1String("application/x-qt-"));
}

ClipboardSnapshot formatsOf(const QMimeData* data) {
    ClipboardSnapshot formats;
    if (!data)
        return formats;
    for (const QString& format : data->formats()) {
        if (isBookkeepingFormat(format))
            continue;
        const QByteArray bytes = data->data(format);
        // A format whose owner sends nothing cannot be put back.
        if (bytes.isNull())
            continue;
        formats.emplace_back(format, bytes);
    }
    return formats;
}

QMimeData* mimeDataOf(const ClipboardSnapshot& formats) {
    auto* data = new QMimeData;
    for (const auto& [format, bytes] : formats)
        data->setData(format, bytes);
    return data;
}

} // namespace

QtClipboard::QtClipboard(QObject* parent) : QObject(parent) {
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard)
            clipboardChanged();
        else if (mode == QClipboard::Selection && !QGuiApplication::clipboard()->ownsSelection())
            m_ownsSelection = false;
    });
}

QtClipboard::~QtClipboard() = default;

void QtClipboard::awaitXwaylandBridge() {
    auto watch = std::make_unique<SelectionRequestWatch>();
    if (watch->isWatching())
        m_bridge = std::move(watch);
}

bool QtClipboard::isOffered() const {
    if (!m_bridge)
        return true;
    return m_bridge->asked(QClipboard::Clipboard) > m_clipboardAskedAtWrite &&
           (!m_primaryAskedAtWrite || m_bridge->asked(QClipboard::Selection) > *m_primaryAskedAtWrite);
}

void QtClipboard::clipboardChanged() {
    // Our own writes are counted where they are made; everything else is another program.
    if (!m_writing)
        ++m_changeCount;
}

QStringList QtClipboard::types() const {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    return data ? data->formats() : QStringList();
}

std::optional<QString> QtClipboard::text() const {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

ClipboardSnapshot QtClipboard::snapshot() const {
    return formatsOf(QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard));
}

void QtClipboard::write(const ClipboardSnapshot& formats) {
    QMimeData* data = mimeDataOf(formats);
    if (m_bridge)
        m_clipboardAskedAtWrite = m_bridge->asked(QClipboard::Clipboard);
    m_writing = true;
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    m_writing = false;
    ++m_changeCount;
}

void QtClipboard::clear() {
    m_writing = true;
    QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
    m_writing = false;
    ++m_changeCount;
}

std::optional<QString> QtClipboard::selectionText() const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard->supportsSelection())
        return std::nullopt;
    const QMimeData* data = clipboard->mimeData(QClipboard::Selection);
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

void QtClipboard::setSelectionText(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard->supportsSelection())
        return;
    // PRIMARY is the user's highlighted text; what we replace is put back by releaseSelection().
    if (!m_ownsSelection)
        m_savedSelection = formatsOf(clipboard->mimeData(QClipboard::Selection));
    if (m_bridge)
        m_primaryAskedAtWrite = m_bridge->asked(QClipboard::Selection);
    clipboard->setText(text, QClipboard::Selection);
    m_ownsSelection = true;
}

void QtClipboard::releaseSelection() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Someone else selected text meanwhile: theirs stays.
    if (m_ownsSelection && clipboard->ownsSelection()) {
        if (m_savedSelection.empty())
            clipboard->clear(QClipboard::Selection);
        else
            clipboard->setMimeData(mimeDataOf(m_savedSelection), QClipboard::Selection);
    }
    m_ownsSelection = false;
    m_savedSelection.clear();
    m_primaryAskedAtWrite.reset();
}
