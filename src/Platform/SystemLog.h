#pragma once

#include <string_view>

// The desktop's system log (syslog, which journald collects) under the identifier "corvalen".
// Safe from any thread.
namespace SystemLog {

void write(std::string_view message, bool isError);

} // namespace SystemLog
