#pragma once

#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Processes that spin on a core each until this goes, as other programs on a busy machine do, at
// the kernel's default priority (the forking thread's may have been raised by an earlier take).
// `ownSession`: in a session of their own, as a program started from another terminal.
class BusyProcesses {
public:
    BusyProcesses(int count, bool ownSession = false) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (ownSession)
                    setsid();
                setpriority(PRIO_PROCESS, 0, 0);
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0)
                m_pids.push_back(pid);
        }
        // Long enough for each to be running, and counted as runnable.
        usleep(100 * 1000);
    }
    ~BusyProcesses() {
        for (pid_t pid : m_pids)
            kill(pid, SIGKILL);
        for (pid_t pid : m_pids)
            waitpid(pid, nullptr, 0);
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;
    const std::vector<pid_t>& pids() const { return m_pids; }

private:
    std::vector<pid_t> m_pids;
};
