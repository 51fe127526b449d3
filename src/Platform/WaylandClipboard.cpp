#include "Platform/WaylandClipboard.h"

#include "Platform/WaylandConnection.h"
#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QElapsedTimer>
#include <QHash>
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

// The two data-control protocols are message for message the same; each of these names one
// protocol's generated glue, so both run through the one implementation below.
struct ExtDataControl {
    using Manager = ext_data_control_manager_v1;
    using Device = ext_data_control_device_v1;
    using Source = ext_data_control_source_v1;
    using Offer = ext_data_control_offer_v1;
    using DeviceListener = ext_data_control_device_v1_listener;
    using SourceListener = ext_data_control_source_v1_listener;
    using OfferListener = ext_data_control_offer_v1_listener;
    static const wl_interface* manager() { return &ext_data_control_manager_v1_interface; }
    static constexpr std::uint32_t version = 1; // PRIMARY included
    static Device* getDevice(Manager* m, wl_seat* seat) {
        return ext_data_control_manager_v1_get_data_device(m, seat);
    }
    static Source* createSource(Manager* m) { return ext_data_control_manager_v1_create_data_source(m); }
    static void destroy(Manager* m) { ext_data_control_manager_v1_destroy(m); }
    static void destroy(Device* d) { ext_data_control_device_v1_destroy(d); }
    static void destroy(Source* s) { ext_data_control_source_v1_destroy(s); }
    static void destroy(Offer* o) { ext_data_control_offer_v1_destroy(o); }
    static void listen(Device* d, const DeviceListener* l, void* data) {
        ext_data_control_device_v1_add_listener(d, l, data);
    }
    static void listen(Source* s, const SourceListener* l, void* data) {
        ext_data_control_source_v1_add_listener(s, l, data);
    }
    static void listen(Offer* o, const OfferListener* l, void* data) {
        ext_data_control_offer_v1_add_listener(o, l, data);
    }
    static void setSelection(Device* d, Source* s) { ext_data_control_device_v1_set_selection(d, s); }
    static void setPrimarySelection(Device* d, Source* s) {
        ext_data_control_device_v1_set_primary_selection(d, s);
    }
    static void offer(Source* s, const char* type) { ext_data_control_source_v1_offer(s, type); }
    static void receive(Offer* o, const char* type, int fd) {
        ext_data_control_offer_v1_receive(o, type, fd);
    }
};

struct WlrDataControl {
    using Manager = zwlr_data_control_manager_v1;
    using Device = zwlr_data_control_device_v1;
    using Source = zwlr_data_control_source_v1;
    using Offer = zwlr_data_control_offer_v1;
    using DeviceListener = zwlr_data_control_device_v1_listener;
    using SourceListener = zwlr_data_control_source_v1_listener;
    using OfferListener = zwlr_data_control_offer_v1_listener;
    static const wl_interface* manager() { return &zwlr_data_control_manager_v1_interface; }
    static constexpr std::uint32_t version = 2; // PRIMARY came with version 2
    static Device* getDevice(Manager* m, wl_seat* seat) {
        return zwlr_data_control_manager_v1_get_data_device(m, seat);
    }
    static Source* createSource(Manager* m) { return zwlr_data_control_manager_v1_create_data_source(m); }
    static void destroy(Manager* m) { zwlr_data_control_manager_v1_destroy(m); }
    static void destroy(Device* d) { zwlr_data_control_device_v1_destroy(d); }
    static void destroy(Source* s) { zwlr_data_control_source_v1_destroy(s); }
    static void destroy(Offer* o) { zwlr_data_control_offer_v1_destroy(o); }
    static void listen(Device* d, const DeviceListener* l, void* data) {
        zwlr_data_control_device_v1_add_listener(d, l, data);
    }
    static void listen(Source* s, const SourceListener* l, void* data) {
        zwlr_data_control_source_v1_add_listener(s, l, data);
    }
    static void listen(Offer* o, const OfferListener* l, void* data) {
        zwlr_data_control_offer_v1_add_listener(o, l, data);
    }
    static void setSelection(Device* d, Source* s) { zwlr_data_control_device_v1_set_selection(d, s); }
    static void setPrimarySelection(Device* d, Source* s) {
        zwlr_data_control_device_v1_set_primary_selection(d, s);
    }
    static void offer(Source* s, const char* type) { zwlr_data_control_source_v1_offer(s, type); }
    static void receive(Offer* o, const char* type, int fd) {
        zwlr_data_control_offer_v1_receive(o, type, fd);
    }
};

std::optional<QString> textOf(const ClipboardSnapshot& formats) {
    for (const QString& type : textTypes())
        for (const auto& [format, data] : formats)
            if (format == type)
                return QString::fromUtf8(data);
    return std::nullopt;
}

// The clipboard over one data-control protocol P.
template <class P>
class DataControlClipboard final : public Clipboard {
public:
    using Offer = typename P::Offer;
    using Source = typename P::Source;

    // One of the two selections: what the compositor offers, and our source while it is ours.
    struct Selection {
        Offer* offer = nullptr;
        QStringList offerTypes;
        Source* source = nullptr;
        ClipboardSnapshot served; // what our source hands out
        bool ownsOffer = false;   // the offer is our own source's
    };

    explicit DataControlClipboard(WaylandConnection& connection) : m_connection(connection) {
        m_manager = static_cast<typename P::Manager*>(connection.bind(P::manager(), P::version, P::version));
        if (!m_manager || !connection.seat())
            return;
        m_device = P::getDevice(m_manager, connection.seat());
        P::listen(m_device, &deviceListener, this);
        // The current selections arrive before the answer, and count as the starting point.
        connection.roundtrip();
        m_changeCount = 0;
    }

    ~DataControlClipboard() override {
        for (Selection* selection : {&m_clipboard, &m_primary}) {
            if (selection->offer)
                P::destroy(selection->offer);
            if (selection->source)
                P::destroy(selection->source);
        }
        for (auto it = m_announced.begin(); it != m_announced.end(); ++it)
            P::destroy(it.key());
        if (m_device)
            P::destroy(m_device);
        if (m_manager)
            P::destroy(m_manager);
        m_connection.flush();
    }

    bool isReady() const { return m_device != nullptr; }

    long changeCount() const override {
        m_connection.dispatchPending();
        return m_changeCount;
    }

    QStringList types() const override {
        m_connection.dispatchPending();
        return m_clipboard.offerTypes;
    }

    std::optional<QString> text() const override {
        m_connection.dispatchPending();
        return textOf(read(m_clipboard, true));
    }

    ClipboardSnapshot snapshot() const override {
        m_connection.dispatchPending();
        return read(m_clipboard, false);
    }

    void write(const ClipboardSnapshot& formats) override {
        m_connection.dispatchPending();
        setSource(m_clipboard, formats, false);
        ++m_changeCount;
    }

    void clear() override { write({}); }

    std::optional<QString> selectionText() const override {
        m_connection.dispatchPending();
        return textOf(read(m_primary, true));
    }

    void setSelectionText(const QString& text) override {
        m_connection.dispatchPending();
        // PRIMARY is the user's highlighted text; what we replace is put back by releaseSelection().
        if (!m_primary.source)
            m_savedPrimary = read(m_primary, false);
        setSource(m_primary, {{QStringLiteral("text/plain;charset=utf-8"), text.toUtf8()}}, true);
    }

    void releaseSelection() override {
        m_connection.dispatchPending();
        if (!m_savedPrimary)
            return;
        // Someone else selected text meanwhile: theirs stays.
        if (m_primary.source)
            setSource(m_primary, *m_savedPrimary, true);
        m_savedPrimary.reset();
    }

private:
    static DataControlClipboard* of(void* data) { return static_cast<DataControlClipboard*>(data); }

    static inline const typename P::OfferListener offerListener{
        .offer =
            [](void* data, Offer* offer, const char* mimeType) {
                of(data)->m_announced[offer].push_back(QString::fromUtf8(mimeType));
            },
    };

    static inline const typename P::DeviceListener deviceListener{
        .data_offer =
            [](void* data, typename P::Device*, Offer* offer) {
                of(data)->m_announced.insert(offer, {});
                P::listen(offer, &offerListener, data);
            },
        .selection = [](void* data, typename P::Device*,
                        Offer* offer) { of(data)->offered(of(data)->m_clipboard, offer); },
        .finished =
            [](void* data, typename P::Device* device) {
                // The seat is gone; the clipboard stays readable as empty.
                P::destroy(device);
                of(data)->m_device = nullptr;
            },
        .primary_selection = [](void* data, typename P::Device*,
                                Offer* offer) { of(data)->offered(of(data)->m_primary, offer); },
    };

    Selection* selectionOf(Source* source) {
        if (m_clipboard.source == source)
            return &m_clipboard;
        if (m_primary.source == source)
            return &m_primary;
        return nullptr;
    }

    static inline const typename P::SourceListener sourceListener{
        .send =
            [](void* data, Source* source, const char* mimeType, std::int32_t fd) {
                const Selection* selection = of(data)->selectionOf(source);
                QByteArray bytes;
                if (selection)
                    for (const auto& [type, value] : selection->served)
                        if (type == QLatin1String(mimeType))
                            bytes = value;
                new PipeWriter(fd, bytes);
            },
        .cancelled =
            [](void* data, Source* source) {
                // Another program took the selection over.
                if (Selection* selection = of(data)->selectionOf(source)) {
                    selection->source = nullptr;
                    selection->served.clear();
                }
                P::destroy(source);
            },
    };

    void offered(Selection& selection, Offer* offer) {
        if (selection.offer)
            P::destroy(selection.offer);
        selection.offer = offer;
        selection.offerTypes = offer ? m_announced.take(offer) : QStringList();
        // Our own writes wait for the compositor's answer; the selection events they cause arrive
        // meanwhile. Any other is another program's copy (or its clearing).
        selection.ownsOffer = m_writing && selection.source;
        if (&selection == &m_clipboard && !m_writing)
            ++m_changeCount;
    }

    ClipboardSnapshot read(const Selection& selection, bool textOnly) const {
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
            P::receive(selection.offer, type.toUtf8().constData(), fds[1]);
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

    void setSource(Selection& selection, const ClipboardSnapshot& formats, bool primary) {
        if (!m_device)
            return;
        Source* previous = selection.source;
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
            selection.source = P::createSource(m_manager);
            P::listen(selection.source, &sourceListener, this);
            for (const auto& format : served)
                P::offer(selection.source, format.first.toUtf8().constData());
            selection.served = std::move(served);
        }
        if (primary)
            P::setPrimarySelection(m_device, selection.source);
        else
            P::setSelection(m_device, selection.source);
        if (previous)
            P::destroy(previous);
        m_writing = true;
        m_connection.roundtrip();
        m_writing = false;
    }

    WaylandConnection& m_connection;
    typename P::Manager* m_manager = nullptr;
    typename P::Device* m_device = nullptr;
    Selection m_clipboard;
    Selection m_primary;
    // The MIME types of offers announced but not yet made a selection.
    QHash<Offer*, QStringList> m_announced;
    long m_changeCount = 0;
    bool m_writing = false;
    // The PRIMARY that setSelectionText() replaced, and whether it replaced one.
    std::optional<ClipboardSnapshot> m_savedPrimary;
};

template <class P>
std::unique_ptr<Clipboard> openWith(WaylandConnection& connection) {
    auto clipboard = std::make_unique<DataControlClipboard<P>>(connection);
    if (!clipboard->isReady())
        return nullptr;
    return clipboard;
}

} // namespace

WaylandClipboard::WaylandClipboard(WaylandConnection& connection) {
    // The protocol of wayland-protocols first; wlroots' own where the compositor has only that.
    if ((m_control = openWith<ExtDataControl>(connection)))
        m_protocol = QStringLiteral("ext_data_control_manager_v1");
    else if ((m_control = openWith<WlrDataControl>(connection)))
        m_protocol = QStringLiteral("zwlr_data_control_manager_v1");
}

WaylandClipboard::~WaylandClipboard() = default;

long WaylandClipboard::changeCount() const {
    return m_control ? m_control->changeCount() : 0;
}

QStringList WaylandClipboard::types() const {
    return m_control ? m_control->types() : QStringList();
}

std::optional<QString> WaylandClipboard::text() const {
    return m_control ? m_control->text() : std::nullopt;
}

ClipboardSnapshot WaylandClipboard::snapshot() const {
    return m_control ? m_control->snapshot() : ClipboardSnapshot();
}

void WaylandClipboard::write(const ClipboardSnapshot& formats) {
    if (m_control)
        m_control->write(formats);
}

void WaylandClipboard::clear() {
    if (m_control)
        m_control->clear();
}

std::optional<QString> WaylandClipboard::selectionText() const {
    return m_control ? m_control->selectionText() : std::nullopt;
}

void WaylandClipboard::setSelectionText(const QString& text) {
    if (m_control)
        m_control->setSelectionText(text);
}

void WaylandClipboard::releaseSelection() {
    if (m_control)
        m_control->releaseSelection();
}
