#include "Platform/WaylandClipboard.h"

#include "Platform/WaylandConnection.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <wayland-client.h>

namespace {

constexpr int readLimitMs = 1000;

// The text types, most precise first. Toolkits and Xwayland each ask for a different one, so our
// text is offered under all of them.
const QStringList& textTypes() {
    static const QStringList types{QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("text/plain"),
                                   QStringLiteral("UTF8_STRING"), QStringLiteral("TEXT"),
                                   QStringLiteral("STRING")};
    return types;
}

// Hands one format to a reader through its pipe without blocking the main thread; the writer
// deletes itself when done or when the reader goes away.
class PipeWriter : public QObject {
public:
    PipeWriter(int fd, QByteArray data) : m_fd(fd), m_data(std::move(data)) {
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { writeSome(); });
        writeSome();
    }
    ~PipeWriter() override { close(m_fd); }

private:
    void writeSome() {
        while (m_done < m_data.size()) {
            const ssize_t n = writeWithoutSigpipe();
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            if (n <= 0)
                break;
            m_done += n;
        }
        m_notifier->setEnabled(false);
        deleteLater();
    }

    // A reader that hangs up raises SIGPIPE, which would end the program: it is held back on this
    // thread for the write, and the one it caused is taken away before it is let through.
    ssize_t writeWithoutSigpipe() {
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        sigset_t previous;
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        sigset_t pending;
        sigpending(&pending);
        const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
        const ssize_t n =
            ::write(m_fd, m_data.constData() + m_done, static_cast<std::size_t>(m_data.size() - m_done));
        const int error = errno;
        if (n < 0 && error == EPIPE && !alreadyPending) {
            const timespec now{0, 0};
            while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        errno = error;
        return n;
    }

    int m_fd;
    QByteArray m_data;
    qsizetype m_done = 0;
    QSocketNotifier* m_notifier;
};

// A pipe's whole content, or null when the writer did not finish within the limit.
QByteArray readAll(int fd) {
    QByteArray data("");
    QElapsedTimer clock;
    clock.start();
    char buffer[65536];
    for (;;) {
        const qint64 left = readLimitMs - clock.elapsed();
        if (left <= 0)
            return {};
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return {};
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            return data;
        data.append(buffer, n);
    }
}

} // namespace

// The protocol's callbacks, with access to the clipboard's state.
struct WaylandClipboardEvents {
    using Selection = WaylandClipboard::Selection;

    static WaylandClipboard* of(void* data) { return static_cast<WaylandClipboard*>(data); }

    static inline const zwlr_data_control_offer_v1_listener offerListener{
        .offer =
            [](void* data, zwlr_data_control_offer_v1* offer, const char* mimeType) {
                of(data)->m_announced[offer].push_back(QString::fromUtf8(mimeType));
            },
    };

    static inline const zwlr_data_control_device_v1_listener deviceListener{
        .data_offer =
            [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
                of(data)->m_announced.insert(offer, {});
                zwlr_data_control_offer_v1_add_listener(offer, &offerListener, data);
            },
        .selection =
            [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
                of(data)->offered(of(data)->m_clipboard, offer);
            },
        .finished =
            [](void* data, zwlr_data_control_device_v1* device) {
                // The seat is gone; the clipboard stays readable as empty.
                WaylandClipboard* self = of(data);
                zwlr_data_control_device_v1_destroy(device);
                self->m_device = nullptr;
            },
        .primary_selection =
            [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
                of(data)->offered(of(data)->m_primary, offer);
            },
    };

    static Selection* selectionOf(WaylandClipboard* self, zwlr_data_control_source_v1* source) {
        if (self->m_clipboard.source == source)
            return &self->m_clipboard;
        if (self->m_primary.source == source)
            return &self->m_primary;
        return nullptr;
    }

    static inline const zwlr_data_control_source_v1_listener sourceListener{
        .send =
            [](void* data, zwlr_data_control_source_v1* source, const char* mimeType, std::int32_t fd) {
                const Selection* selection = selectionOf(of(data), source);
                QByteArray bytes;
                if (selection)
                    for (const auto& [type, value] : selection->served)
                        if (type == QLatin1String(mimeType))
                            bytes = value;
                new PipeWriter(fd, bytes);
            },
        .cancelled =
            [](void* data, zwlr_data_control_source_v1* source) {
                // Another program took the selection over.
                if (Selection* selection = selectionOf(of(data), source)) {
                    selection->source = nullptr;
                    selection->served.clear();
                }
                zwlr_data_control_source_v1_destroy(source);
            },
    };
};

WaylandClipboard::WaylandClipboard(WaylandConnection& connection) : m_connection(connection) {
    m_manager = static_cast<zwlr_data_control_manager_v1*>(
        connection.bind(&zwlr_data_control_manager_v1_interface, 2, 2));
    if (!m_manager || !connection.seat())
        return;
    m_device = zwlr_data_control_manager_v1_get_data_device(m_manager, connection.seat());
    zwlr_data_control_device_v1_add_listener(m_device, &WaylandClipboardEvents::deviceListener, this);
    // The current selections arrive before the answer, and count as the starting point.
    connection.roundtrip();
    m_changeCount = 0;
}

WaylandClipboard::~WaylandClipboard() {
    for (Selection* selection : {&m_clipboard, &m_primary}) {
        if (selection->offer)
            zwlr_data_control_offer_v1_destroy(selection->offer);
        if (selection->source)
            zwlr_data_control_source_v1_destroy(selection->source);
    }
    for (auto it = m_announced.begin(); it != m_announced.end(); ++it)
        zwlr_data_control_offer_v1_destroy(it.key());
    if (m_device)
        zwlr_data_control_device_v1_destroy(m_device);
    if (m_manager)
        zwlr_data_control_manager_v1_destroy(m_manager);
    m_connection.flush();
}

void WaylandClipboard::offered(Selection& selection, zwlr_data_control_offer_v1* offer) {
    if (selection.offer)
        zwlr_data_control_offer_v1_destroy(selection.offer);
    selection.offer = offer;
    selection.offerTypes = offer ? m_announced.take(offer) : QStringList();
    // Our own writes wait for the compositor's answer; the selection events they cause arrive
    // meanwhile. Any other is another program's copy (or its clearing).
    selection.ownsOffer = m_writing && selection.source;
    if (&selection == &m_clipboard && !m_writing)
        ++m_changeCount;
}

long WaylandClipboard::changeCount() const {
    m_connection.dispatchPending();
    return m_changeCount;
}

QStringList WaylandClipboard::types() const {
    m_connection.dispatchPending();
    return m_clipboard.offerTypes;
}

ClipboardSnapshot WaylandClipboard::read(const Selection& selection, bool textOnly) const {
    if (selection.ownsOffer && selection.source)
        return selection.served;
    ClipboardSnapshot formats;
    if (!selection.offer)
        return formats;
    QStringList wanted = selection.offerTypes;
    if (textOnly) {
        wanted.clear();
        for (const QString& type : textTypes())
            if (selection.offerTypes.contains(type)) {
                wanted.push_back(type);
                break;
            }
    }
    for (const QString& type : wanted) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            break;
        zwlr_data_control_offer_v1_receive(selection.offer, type.toUtf8().constData(), fds[1]);
        m_connection.flush();
        close(fds[1]);
        const QByteArray data = readAll(fds[0]);
        close(fds[0]);
        // A format whose owner sends nothing in time cannot be put back.
        if (!data.isNull())
            formats.emplace_back(type, data);
    }
    return formats;
}

std::optional<QString> WaylandClipboard::text() const {
    m_connection.dispatchPending();
    const ClipboardSnapshot formats = read(m_clipboard, true);
    for (const QString& type : textTypes())
        for (const auto& [format, data] : formats)
            if (format == type)
                return QString::fromUtf8(data);
    return std::nullopt;
}

ClipboardSnapshot WaylandClipboard::snapshot() const {
    m_connection.dispatchPending();
    return read(m_clipboard, false);
}

void WaylandClipboard::setSource(Selection& selection, const ClipboardSnapshot& formats, bool primary) {
    if (!m_device)
        return;
    zwlr_data_control_source_v1* previous = selection.source;
    selection.source = nullptr;
    selection.served.clear();
    if (!formats.empty()) {
        ClipboardSnapshot served = formats;
        // Text goes out under every text type that the formats do not name themselves.
        for (const auto& [type, data] : formats) {
            if (!textTypes().contains(type))
                continue;
            for (const QString& alias : textTypes()) {
                const bool named = std::any_of(served.begin(), served.end(),
                                               [&](const auto& format) { return format.first == alias; });
                if (!named)
                    served.emplace_back(alias, data);
            }
            break;
        }
        selection.source = zwlr_data_control_manager_v1_create_data_source(m_manager);
        zwlr_data_control_source_v1_add_listener(selection.source, &WaylandClipboardEvents::sourceListener,
                                                 this);
        for (const auto& format : served)
            zwlr_data_control_source_v1_offer(selection.source, format.first.toUtf8().constData());
        selection.served = std::move(served);
    }
    if (primary)
        zwlr_data_control_device_v1_set_primary_selection(m_device, selection.source);
    else
        zwlr_data_control_device_v1_set_selection(m_device, selection.source);
    if (previous)
        zwlr_data_control_source_v1_destroy(previous);
    m_writing = true;
    m_connection.roundtrip();
    m_writing = false;
}

void WaylandClipboard::write(const ClipboardSnapshot& formats) {
    m_connection.dispatchPending();
    setSource(m_clipboard, formats, false);
    ++m_changeCount;
}

void WaylandClipboard::clear() {
    write({});
}

std::optional<QString> WaylandClipboard::selectionText() const {
    m_connection.dispatchPending();
    const ClipboardSnapshot formats = read(m_primary, true);
    for (const QString& type : textTypes())
        for (const auto& [format, data] : formats)
            if (format == type)
                return QString::fromUtf8(data);
    return std::nullopt;
}

void WaylandClipboard::setSelectionText(const QString& text) {
    m_connection.dispatchPending();
    // PRIMARY is the user's highlighted text; what we replace is put back by releaseSelection().
    if (!m_primary.source)
        m_savedPrimary = read(m_primary, false);
    setSource(m_primary, {{QStringLiteral("text/plain;charset=utf-8"), text.toUtf8()}}, true);
}

void WaylandClipboard::releaseSelection() {
    m_connection.dispatchPending();
    if (!m_savedPrimary)
        return;
    // Someone else selected text meanwhile: theirs stays.
    if (m_primary.source)
        setSource(m_primary, *m_savedPrimary, true);
    m_savedPrimary.reset();
}
