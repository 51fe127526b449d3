#pragma once

// The recording indicator. For now only its preference accessor, which read-aloud consults.
class HUDController {
public:
    // The preference "recordingViewEnabled"; true when absent. Read at each call.
    static bool isEnabled();
};
