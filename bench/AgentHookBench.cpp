// Measures the hook helper as the coding agent meets it:
// - its whole cost when no application listens (start to exit: it probes the lock and ends);
// - the round trip from the moment the application's answer file appears to the helper's exit
//   (bounded by the helper's 50 ms poll interval).
// Runs in a throw-away HOME and data folder; reports, never asserts.
//   agent_hook_bench [runs]

#include "Agent/AgentFiles.h"
#include "Agent/AgentLock.h"
#include "Persistence/Paths.h"
#include "Support/AtomicFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const helperBinary = CORVALEN_AGENT_HOOK_BINARY;
const std::string event = R"({"hook_event_name":"Stop","cwd":"/work/p","last_assistant_message":"done"})";
const std::string answer = R"({"decision":"block","reason":"go on"})";

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Starts the helper with its standard input on a pipe holding the event; returns the pid.
pid_t spawnHelper() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return -1;
    // The event goes in before the helper starts: it is small enough for the pipe buffer, and a
    // helper that ends without reading (nobody listening) must not leave a write to a pipe with no
    // reader, which would end this program with SIGPIPE.
    (void)!::write(pipeFds[1], event.data(), event.size());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(helperBinary), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, helperBinary, &actions, nullptr, argv, environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return pid;
}

void waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
}

std::string requestIdInInbox(const fs::path& inbox) {
    std::error_code error;
    for (fs::directory_iterator it(inbox, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (AgentFiles::isRequestFileName(name))
            return AgentFiles::requestIdOf(name);
    }
    return {};
}

void report(const char* what, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    std::printf("%-44s runs %3zu  median %8.3f ms  min %8.3f ms  max %8.3f ms\n", what, samples.size(),
                samples[samples.size() / 2], samples.front(), samples.back());
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    char scratch[] = "/tmp/corvalen-hook-bench-XXXXXX";
    if (!::mkdtemp(scratch))
        return 1;
    const fs::path root = scratch;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    const fs::path agent = Paths::agentFolder();

    std::vector<double> idle;
    for (int i = 0; i < runs * 5; ++i) {
        const auto started = Clock::now();
        const pid_t pid = spawnHelper();
        if (pid < 0)
            return 1;
        waitFor(pid);
        idle.push_back(ms(Clock::now() - started));
    }

    const std::optional<int> lock = AgentLock::acquire(agent);
    if (!lock)
        return 1;
    std::vector<double> roundTrip;
    for (int i = 0; i < runs; ++i) {
        const pid_t pid = spawnHelper();
        std::string id;
        while ((id = requestIdInInbox(agent / "inbox")).empty())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Spread the answer's moment over the helper's poll cycle, as real answers fall.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + (i * 7) % 50));
        const auto answered = Clock::now();
        (void)AtomicFile::write(AgentFiles::responseFile(agent, id), answer);
        waitFor(pid);
        roundTrip.push_back(ms(Clock::now() - answered));
    }
    AgentLock::release(*lock);

    std::printf("corvalen-agent-hook: %s\n", helperBinary);
    std::printf("cpu threads %u\n", std::thread::hardware_concurrency());
    report("nobody listening: start to exit", idle);
    report("answer file written to helper exit", roundTrip);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
