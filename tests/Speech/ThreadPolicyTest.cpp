#include "Speech/ThreadPolicy.h"
#include "BusyProcesses.h"
#include "Speech/Kernels.h"
#include "Speech/ParakeetModel.h"
#include "Speech/SchedulingGroups.h"
#include "Speech/SpinThrottle.h"
#include "Speech/WeightMemory.h"
#include "SpeechFixtures.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <cblas.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <omp.h>
#include <regex>
#include <sched.h>
#include <set>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace speechfixtures;
namespace fs = std::filesystem;

namespace {

int coresOfThisProcess() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    return CPU_COUNT(&set);
}

int threadsOfThisProcess() {
    return static_cast<int>(
        std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// What the OpenMP runtime itself says about a run of the tool: it prints its settings each time a
// program image starts (OMP_DISPLAY_ENV) and a line per thread of each new team
// (OMP_DISPLAY_AFFINITY).
struct ToolRun {
    int exitCode = -1;
    std::string out;
    int imagesStarted = 0;
    std::string lastSpinCount;
    // What the runtime shows as its wait policy: "PASSIVE" also where none was given.
    std::string lastWaitPolicy;
    int largestTeam = 0;
    std::string err;
};

ToolRun runProgram(const QString& program, const QStringList& arguments,
                   const std::vector<std::pair<QString, QString>>& userEnvironment) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("OMP_WAIT_POLICY"));
    environment.remove(QStringLiteral("GOMP_SPINCOUNT"));
    environment.remove(QStringLiteral("OMP_NUM_THREADS"));
    for (const auto& [name, value] : userEnvironment)
        environment.insert(name, value);
    environment.insert(QStringLiteral("OMP_DISPLAY_ENV"), QStringLiteral("verbose"));
    environment.insert(QStringLiteral("OMP_DISPLAY_AFFINITY"), QStringLiteral("true"));
    environment.insert(QStringLiteral("OMP_AFFINITY_FORMAT"),
                       QStringLiteral("openmp team of %N thread %n handle %i"));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.waitForFinished(60000);
    ToolRun run{process.exitCode(), process.readAllStandardOutput().toStdString()};
    run.err = process.readAllStandardError().toStdString();
    const std::regex begin("OPENMP DISPLAY ENVIRONMENT BEGIN"), spin("GOMP_SPINCOUNT = '([0-9]+)'"),
        policy("OMP_WAIT_POLICY = '([A-Z]+)'"), team("openmp team of ([0-9]+) thread 0 handle (\\w+)");
    run.imagesStarted = static_cast<int>(
        std::distance(std::sregex_iterator(run.err.begin(), run.err.end(), begin), std::sregex_iterator()));
    for (auto it = std::sregex_iterator(run.err.begin(), run.err.end(), spin); it != std::sregex_iterator();
         ++it)
        run.lastSpinCount = (*it)[1];
    for (auto it = std::sregex_iterator(run.err.begin(), run.err.end(), policy); it != std::sregex_iterator();
         ++it)
        run.lastWaitPolicy = (*it)[1];
    // Only the teams the program's own thread leads: its first parallel work (loading the model)
    // comes before any other thread of the runtime's exists. A team parked to shorten the spin
    // (SpinThrottle) is led by a thread of its own.
    std::string mainThread;
    for (auto it = std::sregex_iterator(run.err.begin(), run.err.end(), team); it != std::sregex_iterator();
         ++it) {
        if (mainThread.empty())
            mainThread = (*it)[2];
        if ((*it)[2] == mainThread)
            run.largestTeam = std::max(run.largestTeam, std::stoi((*it)[1]));
    }
    return run;
}

ToolRun runTool(const QStringList& arguments,
                const std::vector<std::pair<QString, QString>>& userEnvironment) {
    return runProgram(QStringLiteral(CORVALEN_TRANSCRIBE_TOOL), arguments, userEnvironment);
}

} // namespace

class ThreadPolicyTest : public SpeechTest {};

// The wait policy can only reach the OpenMP runtime through the environment it reads before main(),
// so the tool starts itself again exactly once, unless the user's environment already decides.
TEST_F(ThreadPolicyTest, TheToolWaitsByThePolicyOnAllItsCoresUnlessToldOtherwise) {
    struct Row {
        const char* name;
        std::vector<std::pair<QString, QString>> environment;
        QStringList arguments;
        int imagesStarted;
        // Under the active policy the runtime spins 1,000 rounds while its teams hold more threads
        // than the cores, 100 under none.
        std::string waitPolicy, spinCount;
        int team; // 0: every core the process may use
    };
    const std::vector<Row> rows = {
        {"nothing set: restarted once, the runtime's own spin", {}, {}, 2, "ACTIVE", "300000", 0},
        {"--threads 3 sets the team",
         {},
         {QStringLiteral("--threads"), QStringLiteral("3")},
         2,
         "ACTIVE",
         "300000",
         3},
        {"the user's wait policy is kept",
         {{QStringLiteral("OMP_WAIT_POLICY"), QStringLiteral("active")}},
         {QStringLiteral("--threads"), QStringLiteral("2")},
         1,
         "ACTIVE",
         "30000000000",
         2},
        {"the user's spin count is kept",
         {{QStringLiteral("GOMP_SPINCOUNT"), QStringLiteral("5000")}},
         {QStringLiteral("--threads"), QStringLiteral("2")},
         1,
         "PASSIVE",
         "5000",
         2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ToolRun run =
            runTool(row.arguments + QStringList{QStringLiteral("--model"),
                                                QString::fromStdString(nemo("tiny-v3").string()),
                                                QString::fromStdString((folder() / "take.wav").string())},
                    row.environment);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, readText(folder() / "tiny-v3-text.txt") + "\n");
        EXPECT_EQ(run.imagesStarted, row.imagesStarted);
        EXPECT_EQ(run.lastWaitPolicy, row.waitPolicy);
        EXPECT_EQ(run.lastSpinCount, row.spinCount);
        EXPECT_EQ(run.largestTeam, row.team ? row.team : coresOfThisProcess());
    }
}

// The voice's tool sets its threads up the same way.
TEST_F(ThreadPolicyTest, TheVoicesToolWaitsByThePolicyOnAllItsCores) {
    const fs::path out = home() / "said.wav";
    const ToolRun run =
        runProgram(QStringLiteral(CORVALEN_SPEAK_TOOL),
                   {QStringLiteral("--model"),
                    QString::fromStdString((folder() / "kokoro" / "tiny").string()), QStringLiteral("--ids"),
                    QStringLiteral("1,2,3,4"), QStringLiteral("--out"), QString::fromStdString(out.string())},
                   {});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(run.imagesStarted, 2);
    EXPECT_EQ(run.lastWaitPolicy, "ACTIVE");
    EXPECT_EQ(run.lastSpinCount, "300000");
    EXPECT_EQ(run.largestTeam, coresOfThisProcess());
}

// The test programs start as the tool does, so one run by hand, without the environment the test
// script exports, measures and times the runtime as the application runs it.
TEST_F(ThreadPolicyTest, ThisTestProgramStartsUnderThePolicyToo) {
    const ToolRun run = runProgram(QString::fromStdString(fs::read_symlink("/proc/self/exe").string()),
                                   {QStringLiteral("--gtest_filter=ThreadPolicyTest.EveryCoreBusy*")}, {});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    EXPECT_EQ(run.imagesStarted, 2) << "restarted once";
    EXPECT_EQ(run.lastWaitPolicy, "ACTIVE");
    EXPECT_EQ(run.lastSpinCount, "300000") << "spins as set at start";
}

// The application transcribes on a thread of its own, and OpenMP keeps the thread count per
// thread: a take there must run with the policy's count, and still have it after the decoder's
// single-threaded steps.
TEST_F(ThreadPolicyTest, ATakeOnAnotherThreadRunsWithThePolicysCount) {
    kernels::setThreadCount(2);
    auto loaded = ParakeetModel::load(nemo("tiny-v3"));
    ASSERT_TRUE(loaded) << loaded.error().sentence;
    const auto model = loaded.value();
    const std::vector<float> audio = Reference("tiny-v3").floats("audio");
    const std::string expected = readText(folder() / "tiny-v3-text.txt");
    std::thread([&] {
        const int before = threadsOfThisProcess(), memoryThreadsBefore = WeightMemory::threads();
        for (int take = 0; take < 2; ++take) {
            SCOPED_TRACE(take);
            EXPECT_EQ(model->transcribe(audio).text, expected);
            // Two threads, or one while other programs want the cores (never OpenMP's default of
            // every core): a team adds its threads but this one, kept for the next parallel region
            // (besides the team a busy machine parks to shorten the spin, and the thread that
            // unmaps the take's buffers once they are kept too long).
            const int team = omp_get_max_threads();
            EXPECT_GE(team, 1);
            EXPECT_LE(team, 2);
            EXPECT_LE(threadsOfThisProcess() - SpinThrottle::threads() -
                          (WeightMemory::threads() - memoryThreadsBefore) - before,
                      1);
        }
    }).join();
}

// A take and a decoder's steps use the cores other programs leave free: the policy's count on an
// idle machine; one thread when the others leave at most one core, and one for each of their
// threads per core where they have more; never more than the policy allows.
TEST_F(ThreadPolicyTest, WorkGetsTheCoresOtherProgramsLeaveFree) {
    struct Row {
        const char* name;
        int threads, cores, othersRunnable, expected;
    };
    const Row rows[] = {
        {"idle machine", 8, 8, 0, 8},
        {"three cores taken", 8, 8, 3, 5},
        {"two cores left", 8, 8, 6, 2},
        {"one core left", 8, 8, 7, 1},
        {"a runnable thread for every core", 8, 8, 8, 1},
        {"not quite two per core", 8, 8, 15, 1},
        {"two per core", 8, 8, 16, 2},
        {"more runnable threads than cores", 8, 8, 30, 3},
        {"the policy's count is the ceiling", 4, 8, 2, 4},
        {"the policy's count is the ceiling on a busy machine", 2, 8, 40, 2},
        {"a policy of one thread on a busy machine", 1, 8, 30, 1},
        {"never more threads than cores", 4, 2, 12, 2},
        {"the load cannot be read", 6, 8, -1, 6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ThreadPolicy::threadCountNow(row.threads, row.cores, row.othersRunnable), row.expected);
    }
}

// Our own team's threads still spinning at the end of a region are runnable too; counted as other
// programs', they would shrink the next team for nothing.
TEST_F(ThreadPolicyTest, ThisProcesssOwnRunnableThreadsAreCounted) {
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> spinning;
    const int count = 3;
    for (int i = 0; i < count; ++i)
        spinning.emplace_back([&] {
            ++started;
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    // A thread may sleep while it starts (the sanitisers' runtime registers it under a lock):
    // count once every one of them spins.
    while (started.load() < count)
        std::this_thread::yield();
    const int runnable = ThreadPolicy::runnableThreadsOfThisProcess();
    stop = true;
    for (std::thread& thread : spinning)
        thread.join();
    // Spinning threads and the caller are running or waiting for a core: never asleep.
    EXPECT_GE(runnable, count + 1);
}

// Threads of this process come and go while it counts them (a pool's worker ending, a network
// thread): one gone between the listing and its read is not running, and not a failure.
TEST_F(ThreadPolicyTest, ThreadsEndingWhileTheyAreCountedAreSkipped) {
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load())
            std::thread([] {}).join();
    });
    int fewest = std::numeric_limits<int>::max();
    EXPECT_NO_THROW({
        for (int count = 0; count < 20000; ++count)
            fewest = std::min(fewest, ThreadPolicy::runnableThreadsOfThisProcess());
    });
    stop = true;
    churn.join();
    // The caller itself was running each time.
    EXPECT_GE(fewest, 1);
}

// The same read from this machine, where the take's threads are not raised above the busy
// programs: with a busy process on every core, a take and the steps get a small team (one thread,
// or more where other work keeps more than a thread per core runnable, as tests running beside
// this one may) that waits in the short spin, and the decoder's single-threaded BLAS gives the
// take's count back, not the policy's.
TEST_F(ThreadPolicyTest, EveryCoreBusyLeavesTakesAndStepsASmallTeam) {
    const int cores = coresOfThisProcess();
    kernels::setThreadCount(cores);
    ThreadPolicy::setRaisingAllowed(false);
    auto loaded = ParakeetModel::load(nemo("tiny-v3"));
    ASSERT_TRUE(loaded) << loaded.error().sentence;
    const std::vector<float> audio = Reference("tiny-v3").floats("audio");
    int steps = 0, takeTeam = 0, takeBlas = 0;
    bool synthesisShortSpin = false, shortSpin = false;
    std::string text;
    {
        BusyProcesses busy(cores);
        // The policy reads the kernel's count of runnable threads at one instant, less this
        // process's own read a moment later. Under the sanitizers, beside the other tests, one
        // such read once found the cores free with a busy process on each of them (a team of 7 of
        // 8 cores), so the answers are read again until both came while the cores counted busy.
        const auto small = [cores](int team) { return team >= 1 && team <= std::max(1, cores / 2); };
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
            // The voice's synthesis asks for the wait alone.
            ThreadPolicy::setWaitNow();
            synthesisShortSpin = SpinThrottle::held();
            SpinThrottle::hold(false, cores);
            steps = ThreadPolicy::threadCountNow();
            shortSpin = SpinThrottle::held();
            text = loaded.value()->transcribe(audio).text;
            takeTeam = omp_get_max_threads();
            takeBlas = openblas_get_num_threads();
            if ((small(steps) && small(takeTeam)) || std::chrono::steady_clock::now() >= until)
                break;
            usleep(50 * 1000);
        }
    }
    ThreadPolicy::setRaisingAllowed(true);
    // The policy's count would be every core; a small team is far fewer.
    for (int team : {steps, takeTeam}) {
        EXPECT_GE(team, 1);
        EXPECT_LE(team, std::max(1, cores / 2));
    }
    EXPECT_TRUE(shortSpin);
    EXPECT_TRUE(synthesisShortSpin);
    EXPECT_EQ(text, readText(folder() / "tiny-v3-text.txt"));
    EXPECT_EQ(takeBlas, takeTeam);
}

namespace {

// The nice values of the team the calling thread leads with `threads`.
std::vector<int> teamNiceValues(int threads) {
    std::vector<int> values(static_cast<std::size_t>(threads), 99);
#pragma omp parallel num_threads(threads)
    values[static_cast<std::size_t>(omp_get_thread_num())] =
        getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    return values;
}

// The cores each thread of that team may run on, as a count and the lowest.
std::vector<std::pair<int, int>> teamCores(int threads) {
    std::vector<std::pair<int, int>> cores(static_cast<std::size_t>(threads));
#pragma omp parallel num_threads(threads)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof(set), &set);
        int lowest = 0;
        while (lowest < CPU_SETSIZE && !CPU_ISSET(lowest, &set))
            ++lowest;
        cores[static_cast<std::size_t>(omp_get_thread_num())] = {CPU_COUNT(&set), lowest};
    }
    return cores;
}

struct RaisedTake {
    // The team the policy gave where the take started (its cores were read then), and the one it
    // ended with: each is the policy's answer at its moment.
    int startingTeam = 0;
    int team = 0;
    bool shortSpin = true;
    std::vector<int> nice;
    std::vector<std::pair<int, int>> cores, coresAfterward;
    std::string text, priority;
};

// A take on a thread of its own (a team the process has not raised yet), as the application's.
RaisedTake takeOnAThreadOfItsOwn(const ParakeetModel& model, const std::vector<float>& audio) {
    RaisedTake take;
    std::thread([&] {
        // Where the take starts: its first regions may start threads of their own afterwards
        // (a region of fewer threads ends the others).
        take.startingTeam = ThreadPolicy::threadCountNow();
        take.cores = teamCores(take.startingTeam);
        take.text = model.transcribe(audio).text;
        take.team = omp_get_max_threads();
        take.shortSpin = SpinThrottle::held();
        take.nice = teamNiceValues(take.team);
        take.priority = ThreadPolicy::priority();
        // A take on the small team frees the threads again.
        ThreadPolicy::setRaisingAllowed(false);
        ThreadPolicy::threadCountNow();
        ThreadPolicy::setRaisingAllowed(true);
        take.coresAfterward = teamCores(take.team);
    }).join();
    return take;
}

} // namespace

// Raised above busy programs of its own scheduling group, a take runs on every core with the long
// spin: those programs wait for it. (Raising needs the capability or the desktop's RealtimeKit.)
TEST_F(ThreadPolicyTest, ATakeRaisedAboveBusyProgramsOfItsGroupRunsOnEveryCore) {
    if (geteuid() != 0)
        GTEST_SKIP() << "raising threads here needs root (or RealtimeKit, which its own tests cover)";
    const int cores = coresOfThisProcess();
    kernels::setThreadCount(cores);
    auto loaded = ParakeetModel::load(nemo("tiny-v3"));
    ASSERT_TRUE(loaded) << loaded.error().sentence;
    const std::vector<float> audio = Reference("tiny-v3").floats("audio");
    BusyProcesses busy(cores);
    // Tests beside this one may run raised takes of their own, which ours do not outrank, and any
    // other program's thread may be runnable for a moment: a take that starts then keeps the small
    // team. Their takes are short, so the take is tried again until it starts and ends on every
    // core (its cores are read where it starts).
    RaisedTake take;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         (take.startingTeam != cores || take.team != cores) && std::chrono::steady_clock::now() < until;) {
        take = takeOnAThreadOfItsOwn(*loaded.value(), audio);
        EXPECT_EQ(take.text, readText(folder() / "tiny-v3-text.txt"));
        EXPECT_EQ(take.nice, std::vector<int>(take.nice.size(), ThreadPolicy::takeNice))
            << "raised either way";
        EXPECT_EQ(take.priority, "nice " + std::to_string(ThreadPolicy::takeNice));
    }
    EXPECT_EQ(take.startingTeam, cores);
    EXPECT_EQ(take.team, cores);
    EXPECT_FALSE(take.shortSpin);
    // The others each on a core of its own, so that the kernel cannot leave two of them on one;
    // the leading thread keeps every core, for the threads it starts later.
    ASSERT_EQ(static_cast<int>(take.cores.size()), cores);
    EXPECT_EQ(take.cores[0].first, cores);
    std::set<int> distinct;
    for (std::size_t i = 1; i < take.cores.size(); ++i) {
        EXPECT_EQ(take.cores[i].first, 1);
        distinct.insert(take.cores[i].second);
    }
    EXPECT_EQ(static_cast<int>(distinct.size()), cores - 1);
    for (const auto& [count, lowest] : take.coresAfterward)
        EXPECT_EQ(count, cores);
}

// Busy programs of another group (here a session of their own) share the cores with ours whatever
// the nice values: the take keeps the small team and the short spin.
TEST_F(ThreadPolicyTest, BusyProgramsOfAnotherGroupKeepTheSmallTeam) {
    if (geteuid() != 0)
        GTEST_SKIP() << "raising threads here needs root (or RealtimeKit, which its own tests cover)";
    if (SchedulingGroups::of(getpid()).rfind("autogroup:", 0) != 0)
        GTEST_SKIP() << "sessions share this process's cpu cgroup here";
    const int cores = coresOfThisProcess();
    kernels::setThreadCount(cores);
    auto loaded = ParakeetModel::load(nemo("tiny-v3"));
    ASSERT_TRUE(loaded) << loaded.error().sentence;
    const std::vector<float> audio = Reference("tiny-v3").floats("audio");
    BusyProcesses busy(cores, true);
    // The policy reads the kernel's count of runnable threads at one instant: run alone, a read
    // once found a busy process between its slices (a team of 5 of 8 cores). A take that keeps a
    // small team while the cores count busy is what the policy promises, so it is tried again.
    RaisedTake take;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
        take = takeOnAThreadOfItsOwn(*loaded.value(), audio);
        EXPECT_EQ(take.text, readText(folder() / "tiny-v3-text.txt"));
        if (take.team <= std::max(1, cores / 2) || std::chrono::steady_clock::now() >= until)
            break;
        usleep(50 * 1000);
    }
    EXPECT_GE(take.team, 1);
    EXPECT_LE(take.team, std::max(1, cores / 2));
    EXPECT_TRUE(take.shortSpin);
}

// A user who started the program at a lower priority keeps it for the takes.
TEST_F(ThreadPolicyTest, AUsersLowerPriorityIsKept) {
    int nice = 0;
    std::string priority;
    std::thread([&] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 5);
        ThreadPolicy::threadCountNow();
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        priority = ThreadPolicy::priority();
    }).join();
    EXPECT_EQ(nice, 5);
    EXPECT_EQ(priority, "left as the user started the program");
}

namespace {

int niceOfThisThread() {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

// Whether this kernel takes a slice for a time-shared thread: asked on a thread of its own at the
// kernel's slice, so that the test's threads keep theirs.
bool kernelTakesSlices() {
    bool taken = false;
    std::thread([&] {
        ThreadPolicy::setSlice(0);
        taken = ThreadPolicy::setSlice(2 * ThreadPolicy::shortSliceNanoseconds);
    }).join();
    return taken;
}

} // namespace

// The slice is asked for with the call that also sets the nice value and the policy: a user who
// started the program with `nice` or under the idle policy keeps that.
TEST_F(ThreadPolicyTest, AskingForTheSliceKeepsTheUsersNiceValueAndPolicy) {
    if (!kernelTakesSlices())
        GTEST_SKIP() << "this kernel has no custom slices";
    struct Row {
        const char* name;
        int policy;
        int nice;
        bool sliceTaken;
    };
    const Row rows[] = {
        {"time-shared, nice 5", SCHED_OTHER, 5, true},
        {"batch, nice 2", SCHED_BATCH, 2, true},
        {"idle policy: no slice to shorten", SCHED_IDLE, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // On a thread of its own, whose nice value and policy are its own.
        std::thread([&] {
            // The thread inherited this program's slice: start from the kernel's.
            ASSERT_TRUE(ThreadPolicy::setSlice(0));
            const unsigned long long kernelsSlice = ThreadPolicy::sliceNanoseconds();
            const sched_param none{};
            ASSERT_EQ(sched_setscheduler(0, row.policy, &none), 0);
            ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), row.nice), 0);
            EXPECT_EQ(ThreadPolicy::setSlice(ThreadPolicy::shortSliceNanoseconds), row.sliceTaken);
            EXPECT_EQ(sched_getscheduler(0), row.policy);
            EXPECT_EQ(niceOfThisThread(), row.nice);
            if (row.sliceTaken) {
                EXPECT_EQ(ThreadPolicy::sliceNanoseconds(), ThreadPolicy::shortSliceNanoseconds);
                // And back to the kernel's own, still at the user's nice value.
                EXPECT_TRUE(ThreadPolicy::setSlice(0));
                EXPECT_EQ(ThreadPolicy::sliceNanoseconds(), kernelsSlice);
                EXPECT_EQ(niceOfThisThread(), row.nice);
            }
        }).join();
    }
}

// This program started as the application does, so every thread it has, the runtime's team
// included, runs with the short slice without asking for it itself.
TEST_F(ThreadPolicyTest, EveryThreadOfTheProgramHasTheShortSlice) {
    if (!kernelTakesSlices())
        GTEST_SKIP() << "this kernel has no custom slices";
    kernels::setThreadCount(2);
    auto loaded = ParakeetModel::load(nemo("tiny-v3"));
    ASSERT_TRUE(loaded) << loaded.error().sentence;
    // A take starts the runtime's team.
    EXPECT_EQ(loaded.value()->transcribe(Reference("tiny-v3").floats("audio")).text,
              readText(folder() / "tiny-v3-text.txt"));
    int threads = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream sched(task.path() / "sched");
        std::string line, slice;
        while (std::getline(sched, line)) {
            if (line.starts_with("se.slice"))
                slice = line.substr(line.find(':') + 1);
        }
        // Beside the whole suite, a thread of an earlier test (a team's, the unmapping thread)
        // can end between the listing and the read: it has nothing left to check.
        if (slice.empty() && !fs::exists(task.path()))
            continue;
        SCOPED_TRACE(task.path().string());
        ASSERT_FALSE(slice.empty()) << "no slice in the thread's scheduling figures";
        EXPECT_EQ(std::stoull(slice), ThreadPolicy::shortSliceNanoseconds);
        ++threads;
    }
    EXPECT_GE(threads, 2);
}
