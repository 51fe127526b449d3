#include "Platform/PulseMicrophoneAccess.h"

#include "Platform/PulseConnection.h"

#include <memory>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/rtclock.h>

MicrophoneAccess& MicrophoneAccess::standard() {
    static PulseMicrophoneAccess access;
    return access;
}

bool PulseMicrophoneAccess::requestAccess() {
    std::unique_ptr<pa_mainloop, decltype(&pa_mainloop_free)> loop(pa_mainloop_new(), pa_mainloop_free);
    if (!loop)
        return m_status = Status::granted, true;
    auto closeContext = [](pa_context* context) {
        pa_context_disconnect(context);
        pa_context_unref(context);
    };
    std::unique_ptr<pa_context, decltype(closeContext)> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), "Corvalen"), closeContext);
    int error = 0;
    if (!context) {
        error = PA_ERR_INTERNAL;
    } else if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error = pa_context_errno(context.get());
    } else {
        // A server that is stopped or hung never answers; past the deadline it is no refusal, and
        // the recorder's start reports what is wrong.
        bool late = false;
        const auto limit =
            std::chrono::duration_cast<std::chrono::microseconds>(PulseConnection::deadline).count();
        pa_time_event* alarm = pa_context_rttime_new(
            context.get(), pa_rtclock_now() + static_cast<pa_usec_t>(limit),
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* flag) {
                *static_cast<bool*>(flag) = true;
            },
            &late);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context.get());
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                error = pa_context_errno(context.get());
                break;
            }
            if (late || !alarm) {
                error = PA_ERR_TIMEOUT;
                break;
            }
            if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) {
                error = PA_ERR_INTERNAL;
                break;
            }
        }
        if (alarm)
            pa_mainloop_get_api(loop.get())->time_free(alarm);
    }
    const bool granted = error != PA_ERR_ACCESS;
    m_status = granted ? Status::granted : Status::denied;
    return granted;
}
