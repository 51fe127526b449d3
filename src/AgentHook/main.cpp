// corvalen-agent-hook: the coding agent runs this once per hook event. It hands the event to the
// application through the "agent" folder, waits for the answer while the application holds the
// bridge lock, and prints the answer on standard output. No arguments; nothing on standard error;
// exit status 0 on every path of its own (a terminating signal still ends it by that signal).

#include "Agent/AgentFiles.h"
#include "Agent/AgentLock.h"
#include "Persistence/Paths.h"
#include "Support/AtomicFile.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The two file names, kept where the signal handler can reach them without allocating.
char requestPath[4096];
char responsePath[4096];
volatile sig_atomic_t filesArmed = 0;

void cleanUp() {
    ::unlink(requestPath);
    ::unlink(responsePath);
}

// The agent ends a hook it has stopped waiting for with a signal; the request must not stay in
// the inbox as if somebody still waited for it.
void onTerminatingSignal(int signal) {
    if (filesArmed)
        cleanUp();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void installSignalHandlers() {
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onTerminatingSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        ::sigaction(signal, &action, nullptr);
}

sigset_t terminatingSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&set, signal);
    return set;
}

std::string readAll(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return bytes;
        }
    }
}

void writeAll(int fd, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // the agent stopped listening; with SIGPIPE ignored this just ends the output
        }
        written += static_cast<size_t>(n);
    }
}

// The response file whole, or nothing while it is not there yet.
std::optional<std::string> readResponse() {
    const int fd = ::open(responsePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string bytes = readAll(fd);
    ::close(fd);
    return bytes;
}

// The test suite shortens the backstop so that giving up can be tested without waiting two
// minutes; only honoured together with the suite's switch.
Clock::duration backstop() {
    const char* testHooks = std::getenv("CORVALEN_TEST_HOOKS");
    const char* override = std::getenv("CORVALEN_TEST_HOOK_BACKSTOP_MS");
    if (testHooks && std::strcmp(testHooks, "1") == 0 && override && *override) {
        char* end = nullptr;
        const long ms = std::strtol(override, &end, 10);
        if (*end == '\0' && ms > 0)
            return std::chrono::milliseconds(ms);
    }
    return AgentFiles::helperBackstop;
}

void pause(std::chrono::microseconds interval) {
    timespec wait{static_cast<time_t>(interval.count() / 1'000'000),
                  static_cast<long>(interval.count() % 1'000'000) * 1000};
    ::nanosleep(&wait, nullptr);
}

bool copyPath(char* destination, const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.size() >= sizeof requestPath)
        return false;
    std::memcpy(destination, text.c_str(), text.size() + 1);
    return true;
}

int run() {
    installSignalHandlers();
    const Clock::duration waitLimit = backstop();

    const std::filesystem::path agentFolder = Paths::agentFolder();
    if (!AgentLock::isHeld(agentFolder))
        return 0;

    const std::string input = readAll(STDIN_FILENO);
    if (input.empty())
        return 0;
    const nlohmann::json parsed = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object())
        return 0;

    const std::string requestId = AgentFiles::newRequestId();
    if (!copyPath(requestPath, AgentFiles::requestFile(agentFolder, requestId)) ||
        !copyPath(responsePath, AgentFiles::responseFile(agentFolder, requestId)))
        return 0;

    AgentFiles::ensurePrivateFolders(agentFolder);
    // A signal during the write would otherwise leave the request behind once it lands.
    const sigset_t blocked = terminatingSignals();
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &blocked, &previous);
    const bool written = AtomicFile::write(requestPath, input).ok();
    filesArmed = written ? 1 : 0;
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (!written)
        return 0;

    const Clock::time_point deadline = Clock::now() + waitLimit;
    Clock::time_point nextLivenessCheck = Clock::now() + AgentFiles::helperLivenessInterval;
    std::optional<std::string> response;
    while (Clock::now() < deadline) {
        // The probe goes first: once the application has let go of the lock, an answer that
        // happens to lie there belongs to a run that is over.
        if (Clock::now() >= nextLivenessCheck) {
            if (!AgentLock::isHeld(agentFolder)) {
                cleanUp();
                return 0;
            }
            nextLivenessCheck = Clock::now() + AgentFiles::helperLivenessInterval;
        }
        response = readResponse();
        if (response)
            break;
        pause(AgentFiles::helperPollInterval);
    }

    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    cleanUp();
    filesArmed = 0;
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (response && !response->empty())
        writeAll(STDOUT_FILENO, *response);
    return 0;
}

} // namespace

int main() {
    return run();
}
