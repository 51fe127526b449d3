#include "Platform/SystemLog.h"

#include <string>
#include <syslog.h>

namespace SystemLog {

void write(std::string_view message, bool isError) {
    // openlog keeps the identifier pointer, so it must live as long as the process.
    static const bool opened = [] {
        ::openlog("corvalen", LOG_PID, LOG_USER);
        return true;
    }();
    (void)opened;
    const std::string text(message);
    ::syslog(isError ? LOG_ERR : LOG_INFO, "%s", text.c_str());
}

} // namespace SystemLog
