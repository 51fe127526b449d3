#include "Support/CVLog.h"

#include "Persistence/Paths.h"
#include "Platform/SystemLog.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

constexpr std::uintmax_t rotationSize = 1'000'000;
constexpr std::streamoff tailWindow = 65'536;

void append(const std::string& line) {
    const std::filesystem::path folder = Paths::logsFolder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::filesystem::path current = folder / "corvalen.log";
    std::error_code sizeError;
    const std::uintmax_t size = std::filesystem::file_size(current, sizeError);
    if (!sizeError && size > rotationSize) {
        const std::filesystem::path previous = folder / "corvalen.1.log";
        std::filesystem::remove(previous, ignored);
        std::filesystem::rename(current, previous, ignored);
    }
    // O_APPEND semantics: each line lands whole at the end even if another writer appends too.
    if (FILE* f = std::fopen(current.c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}

// The one writer: a thread draining a queue of finished messages. It is started on the first
// emit and lives until exit, when the destructor drains what is left.
class Writer {
public:
    static Writer& shared() {
        static Writer writer;
        return writer;
    }

    void enqueue(std::string message, bool isError) {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back({std::move(message), isError});
            ++m_queued;
        }
        m_wake.notify_one();
    }

    void flush() {
        std::unique_lock lock(m_mutex);
        const std::uint64_t target = m_queued;
        m_done.wait(lock, [&] { return m_written >= target; });
    }

    ~Writer() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

private:
    struct Job {
        std::string message;
        bool isError;
    };

    Writer() : m_thread([this] { run(); }) {}

    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            // The stamp is taken when the line is written, as the job runs.
            append(CVLog::formatLine(job.message, job.isError));
            lock.lock();
            ++m_written;
            m_done.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<Job> m_jobs;
    std::uint64_t m_queued = 0;
    std::uint64_t m_written = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty())
        return;
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

} // namespace

namespace CVLog {

void emit(std::string_view message, bool isError) {
    SystemLog::write(message, isError);
    Writer::shared().enqueue(std::string(message), isError);
}

void emit(const QString& message, bool isError) {
    emit(std::string_view(message.toStdString()), isError);
}

void emit(const char* message, bool isError) {
    emit(std::string_view(message), isError);
}

void flush() {
    Writer::shared().flush();
}

std::string formatLine(std::string_view message, bool isError) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    // Formatted by hand so the digits are ASCII whatever the locale.
    std::snprintf(stamp, sizeof stamp, "%02d-%02d %02d:%02d:%02d.%03d", local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    std::string line(stamp);
    line += isError ? " ERROR " : " info  ";
    line += message;
    line += '\n';
    return line;
}

std::string tail(int lines) {
    std::ifstream in(Paths::logsFolder() / "corvalen.log", std::ios::binary);
    if (!in)
        return "(no log yet)";
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0)
        size = 0;
    in.seekg(size > tailWindow ? size - tailWindow : 0, std::ios::beg);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Repairs a character cut at the window's start (and any other invalid sequence) with U+FFFD.
    const QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QStringList pieces = text.split(QLatin1Char('\n'));
    if (lines < pieces.size())
        pieces = pieces.mid(pieces.size() - lines);
    std::string result = pieces.join(QLatin1Char('\n')).toStdString();

    if (const char* home = std::getenv("HOME"); home && *home)
        replaceAll(result, home, "~");
    return result;
}

} // namespace CVLog
