#include "Support/CVLog.h"

// Emits one informational and one error line through the application log, as the application
// would, so a test can see what reaches the system log.
int main() {
    CVLog::emit("agent: bridge listening");
    CVLog::emit("take failed: no audio", true);
    CVLog::flush();
    return 0;
}
