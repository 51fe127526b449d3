#include "Platform/HubClient.h"
#include "Harness/FakeHub.h"
#include "Harness/FileSizeLimit.h"
#include "Harness/RunTask.h"
#include "Harness/TestEnvironment.h"
#include "Platform/HubModelDownloader.h"
#include "Platform/ModelFiles.h"
#include "Support/CancelledError.h"

#include <QTest>
#include <fstream>
#include <qcoro/qcorotask.h>
#include <regex>
#include <set>
#include <unistd.h>

namespace {

using Json = nlohmann::json;

class HubClientTest : public TestEnvironment {
protected:
    void SetUp() override {
        TestEnvironment::SetUp();
        ASSERT_TRUE(hub.isRunning());
    }

    std::vector<HubFile> list(const QString& repo) {
        Result<std::vector<HubFile>> listing = runTask(client.listFiles(repo));
        EXPECT_TRUE(listing.ok()) << (listing.ok() ? "" : listing.error().sentence);
        return listing.ok() ? listing.value() : std::vector<HubFile>{};
    }

    Result<void> fetchAll(const QString& repo, const std::filesystem::path& folder,
                          std::vector<double>* progress = nullptr) {
        Result<std::vector<HubFile>> listing = runTask(client.listFiles(repo));
        if (!listing)
            return listing.error();
        return runTask(client.downloadFiles(repo, listing.value(), QString(), folder, [progress](double f) {
            if (progress)
                progress->push_back(f);
        }));
    }

    std::vector<Json> requestsTo(const std::string& host) {
        std::vector<Json> matching;
        for (const Json& request : hub.requests())
            if (request["host"] == host)
                matching.push_back(request);
        return matching;
    }

    std::filesystem::path target() const { return home() / "target"; }

    FakeHub hub;
    HubClient client;
};

TEST_F(HubClientTest, PagedListingGathersEveryFileAndDropsUnsafePaths) {
    // Named through Qt: `"f" + std::to_string(i)` makes g++ 12 at -O3 report a false -Wrestrict
    // inside std::string's _M_replace (GCC bug 105329).
    for (int i = 0; i < 5; ++i)
        hub.addFile("o/r", QStringLiteral("f%1.json").arg(i).toStdString(), "{}");
    hub.addPatternFile("o/r", "sub/model.safetensors", 100);
    hub.configure({{"pageSize", 2}, {"extraEntries", {{"o/r", {"../x", "/etc/x", "a\\b", ".hidden"}}}}});

    const std::vector<HubFile> files = list(QStringLiteral("o/r"));
    QStringList paths;
    for (const HubFile& file : files)
        paths << file.path;
    paths.sort();
    EXPECT_EQ(paths, QStringList({QStringLiteral("f0.json"), QStringLiteral("f1.json"),
                                  QStringLiteral("f2.json"), QStringLiteral("f3.json"),
                                  QStringLiteral("f4.json"), QStringLiteral("sub/model.safetensors")}));
    EXPECT_GT(hub.requests().size(), 3u) << "the listing must follow the next-page links";
    const auto weights = std::find_if(files.begin(), files.end(), [](const HubFile& f) {
        return f.path.endsWith(QLatin1String("safetensors"));
    });
    ASSERT_NE(weights, files.end());
    EXPECT_EQ(weights->size, 100);
    EXPECT_EQ(weights->sha256.size(), 64);
}

TEST_F(HubClientTest, HubErrorCodesPickTheSentence) {
    hub.addFile("gated/model", "config.json", "{}");
    hub.configure({{"gated", {{"gated/model", "secret"}}}});
    struct Case {
        const char* name;
        QString repo;
        const char* expected;
    } cases[] = {
        {"missing repository", QStringLiteral("nobody/nothing"),
         "The model hub has no repository nobody/nothing."},
        {"gated without token", QStringLiteral("gated/model"),
         "gated/model is gated on the model hub — accept the model’s terms on its page at huggingface.co, "
         "then save "
         "your hub access token (in HF_TOKEN or ~/.cache/huggingface/token) and try again."},
    };
    for (const Case& c : cases) {
        Result<std::vector<HubFile>> listing = runTask(client.listFiles(c.repo));
        ASSERT_FALSE(listing.ok()) << c.name;
        EXPECT_EQ(listing.error().sentence, c.expected) << c.name;
    }

    // A token that the hub does not accept says so instead.
    writeText(home() / ".cache/huggingface/token", "wrong\n");
    Result<std::vector<HubFile>> refused = runTask(client.listFiles(QStringLiteral("gated/model")));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().sentence.find("Your hub token can’t open gated/model"), std::string::npos);

    // A listed file that the hub then does not have.
    hub.addFile("o/r", "config.json", "{}");
    const std::vector<HubFile> ghost = {HubFile{QStringLiteral("ghost.json"), 2, {}}};
    Result<void> missing = runTask(client.downloadFiles(QStringLiteral("o/r"), ghost, QString(), target()));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().sentence, "The model hub has no file ghost.json in o/r.");
    EXPECT_FALSE(std::filesystem::exists(target() / "ghost.json"));
}

TEST_F(HubClientTest, TokenGoesToTheHubAndNeverToTheStorageHost) {
    hub.addPatternFile("gated/model", "model.safetensors", 70'000);
    hub.configure({{"gated", {{"gated/model", "secret"}}}, {"redirect", true}});
    setenv("HF_TOKEN", "secret", 1);

    std::vector<double> progress;
    Result<void> fetched = fetchAll(QStringLiteral("gated/model"), target(), &progress);
    ASSERT_TRUE(fetched.ok()) << fetched.error().sentence;
    EXPECT_EQ(std::filesystem::file_size(target() / "model.safetensors"), 70'000u);
    EXPECT_FALSE(std::filesystem::exists(target() / "model.safetensors.part"));
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    const std::vector<Json> store = requestsTo("store");
    ASSERT_FALSE(store.empty()) << "the file must have come through the redirect";
    for (const Json& request : store)
        EXPECT_TRUE(request["auth"].is_null()) << request.dump();
    for (const Json& request : requestsTo("hub"))
        EXPECT_EQ(request["auth"], "Bearer secret") << request.dump();
}

TEST_F(HubClientTest, DroppedConnectionResumes) {
    struct Case {
        const char* name;
        bool serverHonoursRange;
    } cases[] = {{"with Range", true}, {"server ignores Range", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hub.clearRequests();
        const std::string repo = std::string("o/") + (c.serverHonoursRange ? "range" : "norange");
        hub.addPatternFile(repo, "model.safetensors", 300'000);
        hub.configure({{"drop", {{repo + "/model.safetensors", {{"after", 100'000}, {"times", 2}}}}},
                       {"noRange", !c.serverHonoursRange}});
        const std::filesystem::path folder = target() / repo;
        clearAppLog();
        Result<void> fetched = fetchAll(QString::fromStdString(repo), folder);
        ASSERT_TRUE(fetched.ok()) << fetched.error().sentence;
        EXPECT_EQ(readText(folder / "model.safetensors"),
                  readText(hub.root() / "repos" / repo / "model.safetensors"));

        // Qt sometimes sends a dropped request again by itself, so which requests the server saw
        // does not show our resumes; our log does. Each asks for the bytes after those kept.
        std::set<std::string> ranges;
        for (const Json& request : hub.requests())
            if (request["range"].is_string())
                ranges.insert(request["range"].get<std::string>());
        const std::string log = appLog();
        const std::regex resumed("interrupted at ([0-9]+) bytes");
        int resumes = 0;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), resumed); it != std::sregex_iterator();
             ++it) {
            ++resumes;
            EXPECT_EQ(ranges.count("bytes=" + (*it)[1].str() + "-"), 1u) << "resumed at " << (*it)[1].str();
        }
        EXPECT_GE(resumes, 1) << "the drops were seen";
        EXPECT_LE(resumes, 2);
        EXPECT_FALSE(ranges.empty()) << "a resume asks for the rest with a Range request";
    }
}

TEST_F(HubClientTest, TransfersThatCannotCompleteLeaveNoFinalFile) {
    hub.addPatternFile("o/r", "model.safetensors", 200'000);
    struct Case {
        const char* name;
        Json config;
        const char* sentenceStart;
    } cases[] = {
        {"dropped more often than resumes allow",
         {{"drop", {{"o/r/model.safetensors", {{"after", 1000}, {"times", 9}}}}}},
         "Couldn’t reach the model hub"},
        {"bad checksum", {{"badChecksum", {"o/r/model.safetensors"}}}, "model.safetensors arrived damaged"},
        {"server error", {{"fail500", {{"o/r/model.safetensors", 1}}}}, "The model hub answered HTTP 500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hub.configure(c.config);
        std::filesystem::remove_all(target());
        Result<void> fetched = fetchAll(QStringLiteral("o/r"), target());
        ASSERT_FALSE(fetched.ok());
        EXPECT_EQ(fetched.error().sentence.rfind(c.sentenceStart, 0), 0u) << fetched.error().sentence;
        EXPECT_FALSE(std::filesystem::exists(target() / "model.safetensors"));
    }
}

// A disk that takes no more (here a cap on the size of our files) fails the transfer with the
// file's name, however far the receiving has got, and nothing is put in place.
TEST_F(HubClientTest, AFileThatCannotBeWrittenFailsTheTransfer) {
    hub.addPatternFile("o/r", "model.safetensors", 3'000'000);
    Result<std::vector<HubFile>> listing = runTask(client.listFiles(QStringLiteral("o/r")));
    ASSERT_TRUE(listing.ok());
    FileSizeLimit limit(1'000'000);
    ASSERT_TRUE(limit.isApplied());
    Result<void> fetched =
        runTask(client.downloadFiles(QStringLiteral("o/r"), listing.value(), QString(), target()));
    limit.lift();
    ASSERT_FALSE(fetched.ok());
    const std::string expected = "Couldn’t write " + (target() / "model.safetensors.part").string() + ": ";
    EXPECT_EQ(fetched.error().sentence.rfind(expected, 0), 0u) << fetched.error().sentence;
    EXPECT_FALSE(std::filesystem::exists(target() / "model.safetensors"));
}

TEST_F(HubClientTest, EndlessRedirectsStop) {
    hub.addPatternFile("o/r", "model.safetensors", 10);
    hub.configure({{"redirectLoop", true}});
    Result<void> fetched = fetchAll(QStringLiteral("o/r"), target());
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error().sentence,
              "The model hub redirected model.safetensors too many times. Try again later.");
    int fileRequests = 0;
    for (const Json& request : hub.requests())
        fileRequests += request["path"].get<std::string>().find("/resolve/") != std::string::npos;
    EXPECT_EQ(fileRequests, 6) << "the first request and five redirects";
    EXPECT_FALSE(std::filesystem::exists(target() / "model.safetensors"));
}

TEST_F(HubClientTest, PresentFilesAndInstalledFamiliesMakeNoRequest) {
    hub.addPatternFile("nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo", 5000);
    HubModelDownloader downloader(std::make_shared<HubClient>());
    Result<void> first = runTask(downloader.downloadParakeet(3, target()));
    ASSERT_TRUE(first.ok()) << first.error().sentence;
    hub.clearRequests();
    Result<void> again = runTask(downloader.downloadParakeet(3, target()));
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(hub.requests().empty());

    // Files already in place at their listed size are skipped; the rest are fetched.
    hub.addWhisperCheckpoint("o/w", "");
    Result<std::vector<HubFile>> listing = runTask(client.listFiles(QStringLiteral("o/w")));
    ASSERT_TRUE(listing.ok());
    writeText(target() / "w" / "config.json", readText(hub.root() / "repos/o/w/config.json"));
    hub.clearRequests();
    ASSERT_TRUE(
        runTask(client.downloadFiles(QStringLiteral("o/w"), listing.value(), QString(), target() / "w"))
            .ok());
    for (const Json& request : hub.requests())
        EXPECT_NE(request["path"], "/o/w/resolve/main/config.json");
    EXPECT_FALSE(hub.requests().empty());
}

TEST_F(HubClientTest, OneDownloadPerFolderTheSecondFindsTheFiles) {
    hub.addPatternFile("o/r", "model.safetensors", 400'000);
    hub.configure({{"throttle", 2'000'000}});
    Result<std::vector<HubFile>> listing = runTask(client.listFiles(QStringLiteral("o/r")));
    ASSERT_TRUE(listing.ok());
    hub.clearRequests();
    std::optional<Result<void>> first, second;
    auto run = [&](std::optional<Result<void>>& out) -> QCoro::Task<> {
        out = co_await client.downloadFiles(QStringLiteral("o/r"), listing.value(), QString(), target());
    };
    auto a = run(first);
    auto b = run(second);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first && second; }, 20'000));
    EXPECT_TRUE(first->ok());
    EXPECT_TRUE(second->ok());
    EXPECT_EQ(hub.requests().size(), 1u) << "the waiting download must find the file in place";
}

TEST_F(HubClientTest, CancelStopsTheTransferAndNeverRenames) {
    hub.addPatternFile("o/r", "model.safetensors", 2'000'000);
    hub.configure({{"throttle", 400'000}});
    Result<std::vector<HubFile>> listing = runTask(client.listFiles(QStringLiteral("o/r")));
    ASSERT_TRUE(listing.ok());
    CancelToken cancel;
    std::optional<Result<void>> result;
    double lastFraction = 0;
    auto run = [&]() -> QCoro::Task<> {
        result = co_await client.downloadFiles(
            QStringLiteral("o/r"), listing.value(), QString(), target(), [&](double f) { lastFraction = f; },
            cancel);
    };
    auto task = run();
    ASSERT_TRUE(QTest::qWaitFor([&] { return lastFraction > 0.05; }, 10'000));
    cancel.cancel();
    const auto partSize = std::filesystem::file_size(target() / "model.safetensors.part");
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 10'000));
    ASSERT_FALSE(result->ok());
    EXPECT_TRUE(CancelledError::matches(result->error()));
    QTest::qWait(300);
    EXPECT_FALSE(std::filesystem::exists(target() / "model.safetensors"));
    EXPECT_EQ(std::filesystem::file_size(target() / "model.safetensors.part"), partSize)
        << "nothing may be written after the cancel";
}

// Bytes the main thread has passed to write() and to read() so far, from the kernel's own count
// for that one thread: a download may move megabytes through the file system while the main
// thread's counts stay small.
struct ThreadIO {
    long long readBytes = -1;
    long long writtenBytes = -1;
};
ThreadIO mainThreadIO() {
    ThreadIO io;
    std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/io");
    std::string key;
    long long value = 0;
    while (in >> key >> value) {
        if (key == "rchar:")
            io.readBytes = value;
        else if (key == "wchar:")
            io.writtenBytes = value;
    }
    return io;
}

// The window stays responsive during a download: receiving is the only thing the main thread
// does, while writing the file, hashing it and checking a part left by an earlier run happen on
// other threads. Each case moves 8 MB; the main thread may read and write a little of its own
// (event-loop wake-ups, log lines), far below that.
TEST_F(HubClientTest, FileWorkStaysOffTheMainThread) {
    constexpr std::size_t size = 8'000'000;
    constexpr long long mainThreadAllowance = 1'000'000;
    hub.addPatternFile("o/r", "model.safetensors", size);
    const std::string whole = readText(hub.root() / "repos/o/r/model.safetensors");
    ASSERT_NE(mainThreadIO().writtenBytes, -1) << "the kernel's per-thread counts are not readable";
    struct Case {
        const char* name;
        std::size_t partBytes; // left by an earlier run
    } cases[] = {
        {"a fresh download", 0},
        {"a resume of a part that holds all but the last bytes", size - 100'000},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(target());
        if (c.partBytes > 0)
            writeText(target() / "model.safetensors.part", whole.substr(0, c.partBytes));
        Result<std::vector<HubFile>> listing = runTask(client.listFiles(QStringLiteral("o/r")));
        ASSERT_TRUE(listing.ok()) << c.name;
        hub.clearRequests();
        const ThreadIO before = mainThreadIO();
        Result<void> fetched =
            runTask(client.downloadFiles(QStringLiteral("o/r"), listing.value(), QString(), target()));
        const ThreadIO after = mainThreadIO();
        ASSERT_TRUE(fetched.ok()) << c.name << ": " << fetched.error().sentence;
        EXPECT_LT(after.writtenBytes - before.writtenBytes, mainThreadAllowance)
            << c.name << ": the main thread wrote the file";
        EXPECT_LT(after.readBytes - before.readBytes, mainThreadAllowance)
            << c.name << ": the main thread read the part back";
        EXPECT_EQ(readText(target() / "model.safetensors"), whole) << c.name;
        EXPECT_FALSE(std::filesystem::exists(target() / "model.safetensors.part")) << c.name;
        if (c.partBytes > 0) {
            ASSERT_EQ(hub.requests().size(), 1u) << c.name;
            EXPECT_EQ(hub.requests()[0]["range"], "bytes=" + std::to_string(c.partBytes) + "-") << c.name;
        }
    }
}

} // namespace

namespace {

// What a user meets after the application was killed mid-download: nothing that looks installed,
// and the next run picks up the partial file instead of starting over.
TEST_F(HubClientTest, KilledDownloadLeavesNothingInstalledAndResumes) {
    hub.addWhisperCheckpoint("o/w", "small/", 1'500'000);
    hub.configure({{"throttle", 300'000}});
    const std::filesystem::path folder = target() / "small";
    QProcess tool;
    tool.start(QStringLiteral(HUB_FETCH_TOOL),
               {QStringLiteral("o/w"), QStringLiteral("small"), QString::fromStdString(folder.string())});
    ASSERT_TRUE(tool.waitForStarted());
    const std::filesystem::path part = folder / "model.safetensors.part";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::error_code error;
            return std::filesystem::file_size(part, error) > 100'000 && !error;
        },
        20'000));
    tool.kill(); // SIGKILL: no clean-up code runs
    ASSERT_TRUE(tool.waitForFinished());
    EXPECT_FALSE(ModelFiles::isCompleteWhisperFolder(folder));
    EXPECT_FALSE(std::filesystem::exists(folder / "model.safetensors"));

    hub.configure(Json::object());
    hub.clearRequests();
    HubModelDownloader downloader;
    Result<std::filesystem::path> resumed =
        runTask(downloader.downloadWhisper(QStringLiteral("small"), QStringLiteral("o/w"), folder));
    ASSERT_TRUE(resumed.ok()) << resumed.error().sentence;
    EXPECT_TRUE(ModelFiles::isCompleteWhisperFolder(folder));
    EXPECT_EQ(readText(folder / "model.safetensors"),
              readText(hub.root() / "repos/o/w/small/model.safetensors"));
    EXPECT_FALSE(std::filesystem::exists(folder / "pytorch_model.bin"))
        << "other weight formats stay on the hub";
    bool rangeUsed = false;
    for (const Json& request : hub.requests())
        rangeUsed |= request["range"].is_string();
    EXPECT_TRUE(rangeUsed);
}

} // namespace
