#pragma once

#include <QString>
#include <functional>

// The grants dictation needs and their repair. An X11 session grants keys and paste to every
// program, so the repair installs the key grabs and monitors again and checks the microphone
// again; the microphone pane is the desktop's sound settings. Main thread only.
class Permissions {
public:
    static void repair();
    // "Privacy_Microphone" opens the sound settings; "Privacy_Accessibility" opens where the
    // desktop lets programs have keys (KDE's Legacy X11 App Support, GNOME's keyboard settings),
    // nothing elsewhere; any other id opens nothing.
    static void openPane(const QString& paneId);

    // The audio side's microphone request, set at launch; without it the repair skips that step.
    static void setMicrophoneRequest(std::function<void()> request);
};
