#include "Speech/SchedulingGroups.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool autogroupsOn() {
    static const bool on = firstLine("/proc/sys/kernel/sched_autogroup_enabled") == "1";
    return on;
}

// The deepest cgroup at or above `path` whose cpu controller is on (it then has "cpu.weight"),
// under the unified hierarchy; empty where none is.
std::string unifiedCpuGroup(std::string path) {
    std::error_code error;
    while (!path.empty() && path != "/") {
        if (fs::exists("/sys/fs/cgroup" + path + "/cpu.weight", error))
            return path;
        path = path.substr(0, path.rfind('/'));
    }
    return {};
}

// The fields of a running thread's "stat" after its name, from the state (field 3) on; empty for
// any other thread. Read with plain calls: a desktop has thousands of threads, and each is read
// on every take beside busy programs.
std::vector<std::string_view> runningStatFields(int directory, const char* task, char (&buffer)[1024]) {
    std::vector<std::string_view> fields;
    char path[64];
    std::snprintf(path, sizeof(path), "%s/stat", task);
    const int file = openat(directory, path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return fields;
    const ssize_t length = read(file, buffer, sizeof(buffer) - 1);
    close(file);
    if (length <= 0)
        return fields;
    const std::string_view line(buffer, static_cast<std::size_t>(length));
    // "pid (comm) S ...": the name may hold spaces and parentheses; the state follows the last ')'.
    const auto nameEnd = line.rfind(')');
    if (nameEnd == std::string_view::npos || nameEnd + 2 >= line.size() || line[nameEnd + 2] != 'R')
        return fields;
    for (std::size_t at = nameEnd + 2; at < line.size();) {
        const std::size_t next = std::min(line.find(' ', at), line.size());
        fields.push_back(line.substr(at, next - at));
        at = next + 1;
    }
    return fields;
}

int number(std::string_view text, int fallback) {
    int value = fallback;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() ? value : fallback;
}

// The names of a directory's entries that are numbers (processes, threads).
std::vector<std::string> numberedEntries(DIR* directory) {
    std::vector<std::string> names;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
            names.emplace_back(entry->d_name);
    }
    return names;
}

// Whether every runnable thread of `process` has a time-shared policy at a nice value above
// `nice`, in the group `ours`. True for a process that ended meanwhile: it wants no core.
bool runnableThreadsOutranked(const std::string& process, int nice, const std::string& ours,
                              char (&buffer)[1024]) {
    const int directory = open(("/proc/" + process + "/task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return true;
    DIR* tasks = fdopendir(directory);
    if (!tasks) {
        close(directory);
        return true;
    }
    const std::vector<std::string> names = numberedEntries(tasks);
    bool groupChecked = false;
    for (const std::string& task : names) {
        // From the state (field 3): nice is field 19, policy field 41.
        const std::vector<std::string_view> fields = runningStatFields(dirfd(tasks), task.c_str(), buffer);
        if (fields.size() < 39)
            continue;
        const int policy = number(fields[38], -1);
        const bool timeShared = policy == SCHED_OTHER || policy == SCHED_BATCH || policy == SCHED_IDLE;
        bool outranked = timeShared && (policy == SCHED_IDLE || number(fields[16], nice) > nice);
        if (outranked && !groupChecked) {
            const std::string theirs = SchedulingGroups::of(static_cast<pid_t>(number(process, 0)));
            outranked = theirs.empty() || theirs == ours;
            groupChecked = true;
        }
        if (!outranked) {
            closedir(tasks);
            return false;
        }
    }
    closedir(tasks);
    return true;
}

} // namespace

std::string SchedulingGroups::of(pid_t process) {
    const fs::path proc = fs::path("/proc") / std::to_string(process);
    std::ifstream cgroups(proc / "cgroup");
    if (!cgroups)
        return {};
    std::string line, group;
    while (std::getline(cgroups, line)) {
        // "id:controllers:path"; the unified hierarchy's line has no controllers.
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1),
                          path = line.substr(second + 1);
        if (controllers.empty()) {
            if (group.empty())
                group = unifiedCpuGroup(path);
            continue;
        }
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');) {
            if (name == "cpu")
                group = path == "/" ? std::string() : path;
        }
    }
    if (!group.empty())
        return "cpu:" + group;
    // Autogroups apply only to processes in the root cpu group.
    if (autogroupsOn()) {
        std::ifstream file(proc / "autogroup");
        if (!file)
            return {};
        // The kernel prints nothing for the default autogroup: the one of every process whose
        // ancestors never started a session (a service manager's children, a container's).
        std::string autogroup;
        std::getline(file, autogroup);
        if (autogroup.empty())
            return "autogroup:default";
        return "autogroup:" + autogroup.substr(0, autogroup.find(' '));
    }
    return "root";
}

bool SchedulingGroups::othersRunnableOutrankedAt(int nice) {
    const std::string ours = of(getpid());
    if (ours.empty())
        return false;
    DIR* proc = opendir("/proc");
    if (!proc)
        return false;
    const std::vector<std::string> processes = numberedEntries(proc);
    closedir(proc);
    const std::string self = std::to_string(getpid());
    char buffer[1024];
    for (const std::string& process : processes) {
        if (process != self && !runnableThreadsOutranked(process, nice, ours, buffer))
            return false;
    }
    return true;
}
