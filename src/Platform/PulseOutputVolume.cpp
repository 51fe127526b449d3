#include "Platform/PulseOutputVolume.h"

#include "Platform/PulseConnection.h"

#include <QByteArray>
#include <cmath>
#include <pulse/pulseaudio.h>

namespace {

struct SinkQuery {
    PulseConnection* connection;
    bool found = false;
    pa_cvolume volume{};
};

pa_operation* querySink(pa_context* context, const QByteArray& name, SinkQuery& query) {
    return pa_context_get_sink_info_by_name(
        context, name.constData(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            auto* q = static_cast<SinkQuery*>(data);
            if (eol || !info) {
                q->connection->signal();
                return;
            }
            q->found = true;
            q->volume = info->volume;
        },
        &query);
}

} // namespace

OutputVolume& OutputVolume::standard() {
    static PulseOutputVolume volume;
    return volume;
}

std::optional<QString> PulseOutputVolume::defaultOutput() {
    const std::optional<PulseConnection::DefaultDevices> devices = PulseConnection::shared().defaultDevices();
    if (!devices || devices->sink.empty())
        return std::nullopt;
    return QString::fromStdString(devices->sink);
}

std::optional<float> PulseOutputVolume::volume(const QString& output) {
    PulseConnection& connection = PulseConnection::shared();
    PulseConnection::Lock lock(connection);
    pa_context* context = connection.context();
    if (!context)
        return std::nullopt;
    SinkQuery query{&connection};
    if (!connection.wait(querySink(context, output.toUtf8(), query)) || !query.found)
        return std::nullopt;
    return static_cast<float>(pa_cvolume_max(&query.volume)) / static_cast<float>(PA_VOLUME_NORM);
}

int PulseOutputVolume::setVolume(const QString& output, float volume) {
    PulseConnection& connection = PulseConnection::shared();
    PulseConnection::Lock lock(connection);
    pa_context* context = connection.context();
    if (!context)
        return -PA_ERR_CONNECTIONREFUSED;
    if (!std::isfinite(volume) || volume < 0)
        return -PA_ERR_INVALID;
    const QByteArray name = output.toUtf8();
    SinkQuery query{&connection};
    if (!connection.wait(querySink(context, name, query)))
        return -pa_context_errno(context);
    if (!query.found)
        return -PA_ERR_NOENTITY;
    const double scaled = std::round(static_cast<double>(volume) * PA_VOLUME_NORM);
    pa_cvolume target = query.volume;
    pa_cvolume_scale(&target, static_cast<pa_volume_t>(std::min<double>(scaled, PA_VOLUME_MAX)));
    struct Write {
        PulseConnection* connection;
        int success = 0;
    } write{&connection};
    pa_operation* operation = pa_context_set_sink_volume_by_name(
        context, name.constData(), &target,
        [](pa_context*, int success, void* data) {
            auto* w = static_cast<Write*>(data);
            w->success = success;
            w->connection->signal();
        },
        &write);
    if (!connection.wait(operation))
        return -pa_context_errno(context);
    return write.success ? 0 : -pa_context_errno(context);
}
