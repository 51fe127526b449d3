#include "Platform/PulseAudioInput.h"

#include "Platform/PulseConnection.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <pulse/pulseaudio.h>

namespace {

// Small fragments keep each read within the capture's 4096-frame buffer and the level display
// lively; the server may still hand over more when the client falls behind.
constexpr unsigned fragmentFrames = 1024;

AudioTransport transportOf(const pa_source_info& info) {
    const char* bus = pa_proplist_gets(info.proplist, PA_PROP_DEVICE_BUS);
    const char* formFactor = pa_proplist_gets(info.proplist, PA_PROP_DEVICE_FORM_FACTOR);
    const std::string_view busName = bus ? bus : "";
    if (busName == "bluetooth")
        return AudioTransport::bluetooth;
    if (busName == "usb")
        return AudioTransport::usb;
    if (busName == "pci" || busName == "platform" || busName == "isa" ||
        (formFactor && std::string_view(formFactor) == "internal"))
        return AudioTransport::builtIn;
    // A source made in software (a pipe, a remap, a null device) has no hardware behind it.
    if (!(info.flags & PA_SOURCE_HARDWARE))
        return AudioTransport::virtualDevice;
    return AudioTransport::other;
}

class PulseInputStream final : public AudioInputStream {
public:
    PulseInputStream(pa_stream* stream, int channels, AudioStreamHandlers handlers)
        : m_stream(stream), m_frameBytes(sizeof(float) * static_cast<size_t>(channels)),
          m_handlers(std::move(handlers)) {}

    ~PulseInputStream() override {
        PulseConnection& connection = PulseConnection::shared();
        PulseConnection::Lock lock(connection);
        // Callbacks run under the same lock, so once it is held and they are cleared none runs.
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_moved_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
    }

    void install() {
        pa_stream_set_read_callback(m_stream, &PulseInputStream::readable, this);
        pa_stream_set_state_callback(m_stream, &PulseInputStream::stateChanged, this);
        pa_stream_set_moved_callback(m_stream, &PulseInputStream::moved, this);
    }

    bool isReady = false;

private:
    static void readable(pa_stream* stream, size_t, void* self) {
        auto* me = static_cast<PulseInputStream*>(self);
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0) {
                me->m_handlers.readFailed(-pa_context_errno(pa_stream_get_context(stream)));
                return;
            }
            if (bytes == 0)
                return;
            if (data)
                me->m_handlers.data(static_cast<const float*>(data),
                                    static_cast<long>(bytes / me->m_frameBytes));
            else
                me->m_handlers.readFailed(-PA_ERR_NODATA); // a hole: audio the server lost
            pa_stream_drop(stream);
        }
    }

    static void stateChanged(pa_stream* stream, void* self) {
        auto* me = static_cast<PulseInputStream*>(self);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY)
            me->isReady = true;
        else if (me->isReady && !PA_STREAM_IS_GOOD(state))
            me->m_handlers.changed();
        PulseConnection::shared().signal();
    }

    static void moved(pa_stream*, void* self) { static_cast<PulseInputStream*>(self)->m_handlers.changed(); }

    pa_stream* m_stream;
    size_t m_frameBytes;
    AudioStreamHandlers m_handlers;
};

} // namespace

AudioInput& AudioInput::standard() {
    static PulseAudioInput input;
    // The first to ask may be a pool thread (a device query made off the main thread). The object
    // still belongs to the main thread: its device notices are queued to its thread, and a pool
    // thread runs no event loop to deliver them.
    static const bool onMainThread = [] {
        if (QCoreApplication* app = QCoreApplication::instance(); app && app->thread() != input.thread())
            input.moveToThread(app->thread());
        return true;
    }();
    (void)onMainThread;
    return input;
}

std::optional<AudioSource> AudioInput::source(const QString& name) {
    for (AudioSource& candidate : sources())
        if (candidate.name == name)
            return std::move(candidate);
    return std::nullopt;
}

PulseAudioInput::PulseAudioInput() {
    QPointer<PulseAudioInput> self(this);
    m_listener = PulseConnection::shared().addListener([self](PulseConnection::Facility facility) {
        if (facility == PulseConnection::Facility::sink)
            return;
        // Queued to the object's thread; a destroyed object drops the event.
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (self)
                    Q_EMIT self->sourcesChanged();
            },
            Qt::QueuedConnection);
    });
}

PulseAudioInput::~PulseAudioInput() {
    PulseConnection::shared().removeListener(m_listener);
}

std::vector<AudioSource> PulseAudioInput::sources() {
    PulseConnection& connection = PulseConnection::shared();
    PulseConnection::Lock lock(connection);
    pa_context* context = connection.context();
    if (!context)
        return {};
    struct Query {
        PulseConnection* connection;
        std::vector<AudioSource> sources;
    } query{&connection, {}};
    pa_operation* operation = pa_context_get_source_info_list(
        context,
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* q = static_cast<Query*>(data);
            if (eol || !info) {
                q->connection->signal();
                return;
            }
            AudioSource source;
            source.name = QString::fromUtf8(info->name);
            source.description = info->description ? QString::fromUtf8(info->description) : QString();
            source.transport = transportOf(*info);
            source.channels = info->sample_spec.channels;
            source.rate = info->sample_spec.rate;
            source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
            q->sources.push_back(std::move(source));
        },
        &query);
    if (!connection.wait(operation))
        return {};
    return std::move(query.sources);
}

std::optional<QString> PulseAudioInput::defaultSourceName() {
    const std::optional<PulseConnection::DefaultDevices> devices = PulseConnection::shared().defaultDevices();
    if (!devices || devices->source.empty())
        return std::nullopt;
    return QString::fromStdString(devices->source);
}

AudioStreamOpening PulseAudioInput::open(const QString& sourceName, double rate, int channels,
                                         AudioStreamHandlers handlers) {
    using Failure = AudioStreamOpening::Failure;
    PulseConnection& connection = PulseConnection::shared();
    PulseConnection::Lock lock(connection);
    pa_context* context = connection.context();
    if (!context)
        return {nullptr, Failure::noServer, -PA_ERR_CONNECTIONREFUSED};

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = rate > 0 && rate <= PA_RATE_MAX ? static_cast<uint32_t>(rate) : 0;
    spec.channels =
        channels > 0 && channels <= static_cast<int>(PA_CHANNELS_MAX) ? static_cast<uint8_t>(channels) : 0;
    pa_channel_map map;
    if (!pa_sample_spec_valid(&spec) ||
        !pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT))
        return {nullptr, Failure::refusedFormat, -PA_ERR_INVALID};
    pa_stream* stream = pa_stream_new(context, "Dictation", &spec, &map);
    if (!stream)
        return {nullptr, Failure::refusedFormat, -pa_context_errno(context)};

    auto opened = std::make_unique<PulseInputStream>(stream, channels, std::move(handlers));
    opened->install();
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(fragmentFrames * pa_frame_size(&spec));
    // DONT_MOVE: a vanished source ends the stream rather than silently recording another one.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    const QByteArray device = sourceName.toUtf8();
    if (pa_stream_connect_record(stream, device.constData(), &attributes, flags) < 0) {
        // The mainloop's lock is recursive, so dropping the stream here is safe.
        return {nullptr, Failure::refusedDevice, -pa_context_errno(context)};
    }
    pa_stream_state_t state = PA_STREAM_CREATING;
    connection.waitFor([&] {
        state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (state == PA_STREAM_READY)
        return {std::move(opened), Failure::none, 0};
    if (!PA_STREAM_IS_GOOD(state)) {
        const int error = pa_context_errno(context);
        return {nullptr, error == PA_ERR_NOENTITY ? Failure::refusedDevice : Failure::startFailed, -error};
    }
    // The server did not answer within the deadline; the stream is dropped unopened.
    return {nullptr, Failure::startFailed, -PA_ERR_TIMEOUT};
}
