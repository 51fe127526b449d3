// under_load: times a synthetic take with N busy processes running beside it, to show how much a
// busy desktop costs the speech runtime. Each load round is framed by rounds without load, so a
// drift of the machine's own load (other work on a shared machine) shows in the baseline too; the
// ratio is each round's median over the median of all rounds without load. Reports only.
//   under_load --model PATH [--loads 4,8,16] [--seconds 5] [--runs N] [--threads N]
//              [--precision auto|fp32|bf16] [--apart]
// --apart runs the busy processes as one other program in a session of its own (see BusyProcesses).
// PATH is a Parakeet ".nemo" or a Whisper folder; a Whisper take is its features, the encoder over
// the fitted window and three greedy steps per second of audio, as whisper_bench times it.
// Without --threads the runtime's own thread policy decides, as in the application.

#include "Speech/Kernels.h"
#include "Speech/ParakeetModel.h"
#include "Speech/ThreadPolicy.h"
#include "Speech/WhisperDecoding.h"
#include "Speech/WhisperFrontEnd.h"
#include "Speech/WhisperModel.h"
#include "SyntheticSpeech.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Spins on a core until killed, with the kernel's slice, as other programs have.
[[noreturn]] void spin() {
    prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive a benchmark (or a leader) that was stopped
    ThreadPolicy::setSlice(0);
    // Forked from a take's thread, it would have the take's raised priority: other programs don't.
    setpriority(PRIO_PROCESS, 0, 0);
    volatile unsigned long rounds = 0;
    for (;;)
        rounds = rounds + 1;
}

// N processes that spin on a core each until killed, as other programs on a busy desktop do.
// `apart`: as one other program in a session of its own, as one started from another terminal or
// from the desktop; where the kernel shares the cores between sessions (autogroups) rather than
// between threads, the take's program then gets half of them whatever the count.
class BusyProcesses {
public:
    BusyProcesses(int count, bool apart) {
        if (count > 0 && apart) {
            const pid_t leader = fork();
            if (leader == 0) {
                setsid();
                for (int i = 1; i < count; ++i) {
                    if (fork() == 0)
                        spin();
                }
                spin();
            }
            if (leader > 0)
                m_leader = leader;
        } else {
            for (int i = 0; i < count; ++i) {
                const pid_t pid = fork();
                if (pid == 0)
                    spin();
                if (pid > 0)
                    m_pids.push_back(pid);
            }
        }
        // Let the scheduler spread them before the clock starts.
        usleep(200 * 1000);
    }
    ~BusyProcesses() {
        // The leader's session is its process group: its own spinners are not our children.
        if (m_leader > 0) {
            kill(-m_leader, SIGKILL);
            waitpid(m_leader, nullptr, 0);
        }
        for (pid_t pid : m_pids)
            kill(pid, SIGKILL);
        for (pid_t pid : m_pids)
            waitpid(pid, nullptr, 0);
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

private:
    std::vector<pid_t> m_pids;
    pid_t m_leader = 0;
};

std::vector<int> parseList(const std::string& text) {
    std::vector<int> values;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');)
        values.push_back(std::stoi(item));
    return values;
}

// One take of the model at PATH, ready to run again and again.
std::function<void()> loadTake(const bench::SpeechBenchOptions& options, double seconds) {
    const std::vector<float> take = bench::syntheticTake(seconds);
    if (std::filesystem::is_directory(options.model)) {
        auto loaded = WhisperModel::load(options.model, options.precision);
        if (!loaded)
            throw std::runtime_error(loaded.error().sentence);
        std::shared_ptr<const WhisperModel> model = std::move(loaded.value());
        const int steps = static_cast<int>(seconds * 3);
        return [model, take, steps] {
            // The team for the take, as whisperTranscribe sets it for the application's takes.
            ThreadPolicy::applyToThisThreadNow();
            const WhisperSpecialTokens specials =
                WhisperSpecialTokens::of(model->tokenizer(), model->config().vocabSize);
            const Matrix mel = model->frontEnd().features(take);
            const Matrix encoded = model->encode(mel, WhisperFrontEnd::fittedFrames(take.size()));
            WhisperDecoderSession session(*model, encoded);
            WhisperWindowOptions window;
            window.language = specials.language("en");
            const std::vector<int> initial = whisperdecoding::initialTokens(specials, window, 448, nullptr);
            Matrix logits = session.feed(initial, static_cast<int>(initial.size()) - 1);
            for (int s = 0; s < steps; ++s) {
                // Text tokens only, so that a random model keeps going.
                const float* row = logits.row(0);
                const int token = static_cast<int>(std::max_element(row, row + specials.endOfText) - row);
                logits = session.feed(std::span<const int>(&token, 1), 0);
            }
        };
    }
    auto loaded = ParakeetModel::load(options.model, options.precision);
    if (!loaded)
        throw std::runtime_error(loaded.error().sentence);
    std::shared_ptr<const ParakeetModel> model = std::move(loaded.value());
    return [model, take] { model->transcribe(take); };
}

double timeRound(const std::function<void()>& take, int runs) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        take();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return bench::median(times);
}

} // namespace

int main(int argc, char** argv) {
    ThreadPolicy::applyAtStart(argv);
    // --apart is a flag among options that all take a value: the shared parser reads pairs.
    bool apart = false;
    std::vector<char*> pairs;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::string(argv[i]) == "--apart")
            apart = true;
        else
            pairs.push_back(argv[i]);
    }
    argc = static_cast<int>(pairs.size());
    argv = pairs.data();
    bench::SpeechBenchOptions options =
        bench::parseSpeechBenchOptions(argc, argv, 5, WeightPrecision::automatic);
    std::vector<int> loads = {4, 8, 16};
    bool threadsGiven = false;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--loads")
            loads = parseList(argv[i + 1]);
        else if (key == "--threads")
            threadsGiven = true;
        else if (key == "--seconds")
            options.durations = {std::stod(argv[i + 1])};
    }
    if (options.model.empty()) {
        std::fprintf(stderr, "usage: under_load --model PATH [--loads 4,8,16] [--seconds 5] [--runs N] "
                             "[--threads N] [--precision auto|fp32|bf16] [--apart]\n");
        return 1;
    }
    if (threadsGiven)
        kernels::setThreadCount(options.threads);
    const double seconds = options.durations.front();
    std::function<void()> take;
    try {
        take = loadTake(options, seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    take(); // warm-up: page in the weights, start the threads
    const char* header = "model %s\ntake %.0fs, median of %d runs per round\nbusy processes: %s\n"
                         "thread policy: %s\ncores %ld, load at start %s\n";
    std::printf(header, options.model.c_str(), seconds, options.runs,
                apart ? "one other program, a session of its own" : "children of this one, in its session",
                threadsGiven ? ("--threads " + std::to_string(options.threads)).c_str()
                             : ThreadPolicy::describe().c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), loadAverage().c_str());

    // 0, N1, 0, N2, 0, …, 0: every load round between two rounds without load.
    std::vector<double> idle;
    std::vector<std::pair<int, double>> loaded;
    auto idleRound = [&] {
        idle.push_back(timeRound(take, options.runs));
        std::printf("busy 0: %.4f s  (load %s)\n", idle.back(), loadAverage().c_str());
        std::fflush(stdout);
    };
    idleRound();
    for (int busy : loads) {
        {
            BusyProcesses processes(busy, apart);
            loaded.emplace_back(busy, timeRound(take, options.runs));
        }
        std::printf("busy %d: %.4f s  (load %s)\n", busy, loaded.back().second, loadAverage().c_str());
        std::fflush(stdout);
        idleRound();
    }
    const double baseline = bench::median(idle);
    std::printf("--- ratio to busy 0 (median of %zu idle rounds %.4f s, min %.4f s)\n", idle.size(), baseline,
                *std::min_element(idle.begin(), idle.end()));
    for (const auto& [busy, time] : loaded)
        std::printf("busy %2d: %.4f s  %.2fx\n", busy, time, time / baseline);
    return 0;
}
