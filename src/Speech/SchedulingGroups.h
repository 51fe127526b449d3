#pragma once

#include <string>
#include <sys/types.h>

// Which threads a raised nice value puts us ahead of. The kernel shares the cores between
// scheduling groups first and only then, inside each group, by nice value: the cpu cgroups where
// the cpu controller divides the tree (systemd's scopes on many desktops), else the autogroups
// (one per session: a terminal's commands, a desktop's programs). A thread at a negative nice
// value outranks the busy threads of its own group, and none of another's.
class SchedulingGroups {
public:
    // The group of a process: "cpu:" and its cgroup where the cpu controller applies, else
    // "autogroup:" and its autogroup where those are on ("autogroup:default" for a process that
    // never left the first one), else "root". Empty when it cannot be read (the process ended).
    static std::string of(pid_t process);
    // Whether every runnable thread of another process shares this process's group and has a
    // time-shared policy at a nice value above `nice`: then threads of ours at `nice` run ahead of
    // all of them. Reads every thread's state: meant once per take, where others are runnable.
    static bool othersRunnableOutrankedAt(int nice);
};
