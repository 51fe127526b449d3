#include "Platform/PulseMicrophoneAccess.h"

#include <memory>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>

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
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context.get());
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                error = pa_context_errno(context.get());
                break;
            }
            if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) {
                error = PA_ERR_INTERNAL;
                break;
            }
        }
    }
    const bool granted = error != PA_ERR_ACCESS;
    m_status = granted ? Status::granted : Status::denied;
    return granted;
}
