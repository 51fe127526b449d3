#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The desktop's RealtimeKit service (rtkit, on the system bus): how an unprivileged program gets
// threads of its own a negative nice value, as sound servers do for theirs. The service decides by
// the user's session (an active local session may) and keeps its own limits: a floor for the nice
// value and a count of requests per user.
class RealtimeKit {
public:
    // Asks the service to give each of `threads` (ids of threads of this process) the nice value
    // `nice`, or the service's floor where that is higher. Empty when every request was granted,
    // else a sentence saying which failed and why (no system bus, no service, refused, no
    // answer). Waits at most five seconds in all for answers, a bus that never answers
    // included: the first request may start the service.
    static std::string raise(const std::vector<pid_t>& threads, int nice);
};
