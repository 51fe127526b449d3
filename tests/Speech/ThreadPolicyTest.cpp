#include "Speech/Kernels.h"
#include "Speech/ParakeetModel.h"
#include "SpeechFixtures.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <omp.h>
#include <regex>
#include <sched.h>
#include <thread>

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
    int largestTeam = 0;
    std::string err;
};

ToolRun runTool(const QStringList& arguments,
                const std::vector<std::pair<QString, QString>>& userEnvironment) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("OMP_WAIT_POLICY"));
    environment.remove(QStringLiteral("GOMP_SPINCOUNT"));
    environment.remove(QStringLiteral("OMP_NUM_THREADS"));
    for (const auto& [name, value] : userEnvironment)
        environment.insert(name, value);
    environment.insert(QStringLiteral("OMP_DISPLAY_ENV"), QStringLiteral("verbose"));
    environment.insert(QStringLiteral("OMP_DISPLAY_AFFINITY"), QStringLiteral("true"));
    environment.insert(QStringLiteral("OMP_AFFINITY_FORMAT"), QStringLiteral("openmp team of %N"));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(CORVALEN_TRANSCRIBE_TOOL), arguments);
    process.waitForFinished(60000);
    ToolRun run{process.exitCode(), process.readAllStandardOutput().toStdString()};
    run.err = process.readAllStandardError().toStdString();
    const std::regex begin("OPENMP DISPLAY ENVIRONMENT BEGIN"), spin("GOMP_SPINCOUNT = '([0-9]+)'"),
        team("openmp team of ([0-9]+)");
    run.imagesStarted = static_cast<int>(
        std::distance(std::sregex_iterator(run.err.begin(), run.err.end(), begin), std::sregex_iterator()));
    for (auto it = std::sregex_iterator(run.err.begin(), run.err.end(), spin); it != std::sregex_iterator();
         ++it)
        run.lastSpinCount = (*it)[1];
    for (auto it = std::sregex_iterator(run.err.begin(), run.err.end(), team); it != std::sregex_iterator();
         ++it)
        run.largestTeam = std::max(run.largestTeam, std::stoi((*it)[1]));
    return run;
}

} // namespace

class ThreadPolicyTest : public SpeechTest {};

// The wait policy can only reach the OpenMP runtime through the environment it reads before main(),
// so the tool starts itself again exactly once, unless the user's environment already decides.
TEST_F(ThreadPolicyTest, TheToolWaitsPassivelyOnAllItsCoresUnlessToldOtherwise) {
    struct Row {
        const char* name;
        std::vector<std::pair<QString, QString>> environment;
        QStringList arguments;
        int imagesStarted;
        std::string spinCount;
        int team; // 0: every core the process may use
    };
    const std::vector<Row> rows = {
        {"nothing set: restarted once, passive", {}, {}, 2, "0", 0},
        {"--threads 3 sets the team", {}, {QStringLiteral("--threads"), QStringLiteral("3")}, 2, "0", 3},
        {"the user's wait policy is kept",
         {{QStringLiteral("OMP_WAIT_POLICY"), QStringLiteral("active")}},
         {QStringLiteral("--threads"), QStringLiteral("2")},
         1,
         "30000000000",
         2},
        {"the user's spin count is kept",
         {{QStringLiteral("GOMP_SPINCOUNT"), QStringLiteral("5000")}},
         {QStringLiteral("--threads"), QStringLiteral("2")},
         1,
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
        EXPECT_EQ(run.lastSpinCount, row.spinCount);
        EXPECT_EQ(run.largestTeam, row.team ? row.team : coresOfThisProcess());
    }
}

// The application transcribes on pool threads, and OpenMP keeps the thread count per thread: a take
// there must run with the policy's count, and still have it after the decoder's single-threaded
// steps.
TEST_F(ThreadPolicyTest, ATakeOnAnotherThreadRunsWithThePolicysCount) {
    kernels::setThreadCount(2);
    auto loaded = ParakeetModel::load(nemo("tiny-v3"));
    ASSERT_TRUE(loaded) << loaded.error().sentence;
    const auto model = loaded.value();
    const std::vector<float> audio = Reference("tiny-v3").floats("audio");
    const std::string expected = readText(folder() / "tiny-v3-text.txt");
    std::thread([&] {
        const int before = threadsOfThisProcess();
        for (int take = 0; take < 2; ++take) {
            SCOPED_TRACE(take);
            EXPECT_EQ(model->transcribe(audio).text, expected);
            // A team of two adds one thread to this one, kept for the next parallel region.
            EXPECT_EQ(threadsOfThisProcess() - before, 1);
            EXPECT_EQ(omp_get_max_threads(), 2);
        }
    }).join();
}
