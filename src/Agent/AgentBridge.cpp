/*
 * Watches the agent inbox folder for request files, checks and classifies each one, and writes the
 * answers into the responses folder. start() takes the bridge lock, clears leftovers, watches the
 * inbox and scans once. Each directory change restarts a short single-shot timer whose timeout
 * runs scan(). scan() refuses oversized or deeply nested files, answers unclassifiable or disabled
 * requests at once with an empty response, and queues the rest in m_pending with a deadline timer
 * in m_deadlines that yields on timeout. The answering methods take a request out of m_pending
 * before writing its response, and m_seen keeps any id from being read twice until stop().
 */
#include "Agent/AgentBridge.h"

#include "Agent/AgentFiles.h"
#include "Agent/AgentLock.h"
#include "Agent/HookInstaller.h"
#include "Persistence/Paths.h"
#include "Support/AtomicFile.h"
#include "Support/CVLog.h"
#include "Support/JsonRecord.h"
#include "Support/PreferenceKeys.h"
#include "Support/SharedInstances.h"

#include <QFile>
#include <QFileSystemWatcher>
#include <algorithm>
#include <chrono>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// A helper's write can fire several directory changes; each one restarts the single-shot timer, so
// scan() runs once, 60 ms after the last change.
constexpr int quietTimeMilliseconds = 60;
// A response is read by its helper within one poll interval; one this old has no reader left.
constexpr auto staleResponseAge = std::chrono::seconds(2);
// The yield answer must reach the helper before it gives up on its own.
constexpr double yieldLimitSeconds = std::chrono::duration<double>(AgentFiles::helperBackstop).count() - 10.0;

// Holds the lazily created bridge; the reset registered in shared() destroys it, and the next
// shared() call builds a new one.
std::unique_ptr<AgentBridge>& sharedInstance() {
    static std::unique_ptr<AgentBridge> instance;
    return instance;
}

QString qpath(const fs::path& path) {
    return QString::fromStdString(path.string());
}

const QString emDash = QStringLiteral(" \u2014 ");

} // namespace

// The reset is registered only when an instance is created, so each new instance after a reset
// registers its own.
AgentBridge& AgentBridge::shared() {
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_unique<AgentBridge>();
        SharedInstances::registerReset([] { sharedInstance().reset(); });
    }
    return *instance;
}

AgentBridge::AgentBridge() {
    m_scanTimer.setSingleShot(true);
    m_scanTimer.setInterval(quietTimeMilliseconds);
    QObject::connect(&m_scanTimer, &QTimer::timeout, this, [this] { scan(); });
}

AgentBridge::~AgentBridge() {
    releaseLock();
}

// The preference is clamped to the helper's limit: for example, 30 seconds gives 30000, while a
// preference above the limit gives the limit in milliseconds.
int AgentBridge::yieldMilliseconds() {
    const double seconds = std::min(PreferenceKeys::agentYieldSeconds(), yieldLimitSeconds);
    return static_cast<int>(seconds * 1000.0);
}

// Calling start() while already watching does nothing; a lock kept from an earlier failed attempt
// is reused rather than taken again.
void AgentBridge::start() {
    if (m_watcher)
        return;
    Paths::ensureAll();
    const fs::path agentFolder = Paths::agentFolder();
    AgentFiles::ensurePrivateFolders(agentFolder);

    // The lock comes first: a second copy of the application must not clear the inbox of the
    // copy that listens.
    if (!m_lock)
        m_lock = AgentLock::acquire(agentFolder);
    if (!m_lock) {
        CVLog::emit(QStringLiteral("agent: another Corvalen already holds the bridge lock"));
        return;
    }
    // This runs before watching begins, so requests and answers left from an earlier run are never
    // read as new.
    discardStale();

    const fs::path inbox = Paths::inboxFolder();
    auto* watcher = new QFileSystemWatcher(this);
    std::error_code error;
    // A failed watch leaves no watcher, so a later start() tries again from the beginning.
    if (!fs::is_directory(inbox, error) || !watcher->addPath(qpath(inbox))) {
        delete watcher;
        // Holding the lock while reading nothing would keep every helper waiting for its whole
        // backstop; without the lock they end at once and the agent asks in its own window.
        releaseLock();
        CVLog::emit(QStringLiteral("agent: cannot watch inbox at ") + qpath(inbox));
        return;
    }
    QObject::connect(watcher, &QFileSystemWatcher::directoryChanged, this, [this] { scheduleScan(); });
    m_watcher = watcher;
    // This catches requests that arrived before the watcher existed, since those raise no
    // directory change.
    scan();
    CVLog::emit(QStringLiteral("agent: bridge listening"));
}

// Each waiting request is yielded so no helper is left waiting, and m_seen is cleared so a later
// start() can read the same ids again.
void AgentBridge::stop() {
    delete m_watcher;
    m_watcher = nullptr;
    m_scanTimer.stop();
    const std::vector<AgentRequest> waiting = m_pending;
    for (const AgentRequest& request : waiting)
        writeDecision(AgentDecision::makeYield(), request);
    // cancelDeadline erases its entry, so taking the first entry each time empties the map.
    while (!m_deadlines.empty())
        cancelDeadline(m_deadlines.begin()->first);
    m_pending.clear();
    m_seen.clear();
    notifyPendingChange();
    releaseLock();
    CVLog::emit(QStringLiteral("agent: bridge stopped"));
}

// Requests are matched by id; an unknown or already answered id is ignored, which keeps a late
// deadline from answering twice.
void AgentBridge::answer(const AgentDecision& decision, const AgentRequest& request) {
    const auto it = std::find_if(m_pending.begin(), m_pending.end(),
                                 [&](const AgentRequest& waiting) { return waiting.id == request.id; });
    if (it == m_pending.end())
        return;
    cancelDeadline(request.id);
    // A copy is taken because erasing invalidates the iterator.
    const AgentRequest answered = *it;
    m_pending.erase(it);
    writeDecision(decision, answered);
    notifyPendingChange();
}

// Whether the rule is refused, written or fails to write, the request is still answered with an
// allow.
void AgentBridge::allowAlways(const QString& rule, const AgentRequest& request) {
    const auto it = std::find_if(m_pending.begin(), m_pending.end(),
                                 [&](const AgentRequest& waiting) { return waiting.id == request.id; });
    if (it == m_pending.end())
        return;
    // Only the rule the request itself offers, as read from the inbox: its input and its folder.
    const AgentRequest pendingRequest = *it;
    const std::optional<QString> offered = pendingRequest.offeredAlwaysRule();
    const QString tool = pendingRequest.kind.tool;
    // The log's tail leaves the machine with feedback reports: it names the tool, not the command.
    if (!offered || *offered != rule) {
        CVLog::emit(QStringLiteral("agent: always-allow refused a ") + tool + QStringLiteral(" rule") +
                    emDash + QStringLiteral("the request offers no such rule"));
    } else if (const Result<void> written = HookInstaller::appendAlwaysRule(rule, pendingRequest.cwd)) {
        CVLog::emit(QStringLiteral("agent: always-allow wrote a ") + tool + QStringLiteral(" rule into ") +
                    pendingRequest.projectName());
    } else {
        CVLog::emit(QStringLiteral("agent: always-allow could not write a ") + tool +
                    QStringLiteral(" rule") + emDash + QString::fromStdString(written.error().sentence));
    }
    answer(AgentDecision::makeAllow(), pendingRequest);
}

// This returns false when nothing is pending or when the spoken text yields no decision; only the
// newest request is considered.
bool AgentBridge::deliverSpoken(const QString& text) {
    if (m_pending.empty())
        return false;
    const AgentRequest newest = m_pending.back();
    const std::optional<AgentDecision> decision = AgentRequest::voiceDecision(text, newest);
    if (!decision)
        return false;
    answer(*decision, newest);
    return true;
}

void AgentBridge::dismissCurrent() {
    if (m_pending.empty())
        return;
    const AgentRequest newest = m_pending.back();
    answer(AgentDecision::makeYield(), newest);
}

void AgentBridge::scheduleScan() {
    m_scanTimer.start();
}

// The listing is collected first; a listing error simply ends it with the entries read so far.
void AgentBridge::scan() {
    const fs::path inbox = Paths::inboxFolder();
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(inbox, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path());

    for (const fs::path& entry : entries) {
        const std::string name = entry.filename().string();
        if (!AgentFiles::isRequestFileName(name))
            continue;
        const QString id = QString::fromStdString(AgentFiles::requestIdOf(name));
        if (m_seen.count(id))
            continue;
        // Only plain files: opening a pipe dropped in under a request's name would block the
        // main thread.
        std::error_code statusError;
        // symlink_status does not follow links, so a link named like a request is skipped as well.
        if (!fs::is_regular_file(fs::symlink_status(entry, statusError)))
            continue;
        QFile file(qpath(entry));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Never more than one byte past the limit, whatever the file's size.
        const QByteArray bytes = file.read(static_cast<qint64>(AgentFiles::requestSizeLimit) + 1);
        file.close();
        // The message gives the limit in whole MB; for example, a limit of 2097152 bytes reads
        // "larger than 2 MB".
        if (static_cast<size_t>(bytes.size()) > AgentFiles::requestSizeLimit) {
            refuse(id, entry,
                   QStringLiteral("larger than %1 MB").arg(AgentFiles::requestSizeLimit / (1024 * 1024)));
            continue;
        }
        // Told before parsing: the parsed tree would be copied and written out recursively.
        if (AgentFiles::nestsDeeperThan(
                std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())),
                AgentFiles::requestDepthLimit)) {
            refuse(id, entry,
                   QStringLiteral("nested deeper than %1 levels").arg(AgentFiles::requestDepthLimit));
            continue;
        }
        std::optional<JsonRecord::Json> event = JsonRecord::parse(bytes);
        // Unparsable files are not added to m_seen, so a file still being written is read again on
        // a later scan.
        if (!event || !event->is_object())
            continue;
        (*event)["requestId"] = id.toStdString();
        m_seen.insert(id);
        std::optional<AgentRequest> request = AgentRequest::classify(*event, QDateTime::currentDateTime());
        // A request that cannot be classified gets an empty response and is never queued.
        if (!request)
            writeResponse({}, id);
        else
            enqueue(std::move(*request));
        // A stop() from inside a callback ends the scan.
        if (!m_watcher)
            return;
    }
}

// No answer is written: its helper waits out its own deadline, as for any request left unanswered,
// and the agent then asks in its own window.
void AgentBridge::refuse(const QString& id, const std::filesystem::path& file, const QString& reason) {
    m_seen.insert(id);
    std::error_code ignored;
    fs::remove(file, ignored);
    CVLog::emit(QStringLiteral("agent: removed a request ") + reason + QStringLiteral(", unanswered"));
}

void AgentBridge::enqueue(AgentRequest request) {
    // A disabled kind is answered at once with an empty response, which writeDecision would log as
    // yielded.
    if (!enabled(request.kind.is)) {
        writeResponse({}, request.id);
        return;
    }
    const QString id = request.id;
    const QString logLine = QStringLiteral("agent: ") + AgentRequest::kindWord(request.kind.is) +
                            QStringLiteral(" from ") + request.projectName();
    m_pending.push_back(std::move(request));

    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // The id is captured rather than an iterator, because m_pending may change before the timer
    // fires.
    QObject::connect(timer, &QTimer::timeout, this, [this, id] {
        const auto it = std::find_if(m_pending.begin(), m_pending.end(),
                                     [&](const AgentRequest& waiting) { return waiting.id == id; });
        if (it != m_pending.end())
            answer(AgentDecision::makeYield(), *it);
    });
    timer->start(yieldMilliseconds());
    m_deadlines[id] = timer;

    notifyPendingChange();
    CVLog::emit(logLine);
}

bool AgentBridge::enabled(AgentRequest::Kind::Case kind) {
    switch (kind) {
    case AgentRequest::Kind::plan:
        return PreferenceKeys::agentShowPlans();
    case AgentRequest::Kind::question:
        return PreferenceKeys::agentShowQuestions();
    case AgentRequest::Kind::permission:
        return PreferenceKeys::agentShowPermissions();
    case AgentRequest::Kind::finished:
        return PreferenceKeys::agentShowFinished();
    }
    return false;
}

// The inbox is emptied entirely, while responses are removed only when older than two seconds; a
// response whose timestamp cannot be read is kept.
void AgentBridge::discardStale() {
    std::error_code error;
    for (fs::directory_iterator it(Paths::inboxFolder(), error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
    // Answers whose helpers ended without reading them (a late answer, a killed helper).
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(Paths::responsesFolder(), error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        const auto written = fs::last_write_time(it->path(), ignored);
        if (!ignored && now - written > staleResponseAge)
            fs::remove_all(it->path(), ignored);
    }
}

// The response is written atomically before the request file is removed; a failed write is ignored
// and the request file is removed anyway.
void AgentBridge::writeResponse(const QByteArray& bytes, const QString& id) {
    const fs::path agentFolder = Paths::agentFolder();
    const std::string name = id.toStdString();
    (void)AtomicFile::write(AgentFiles::responseFile(agentFolder, name),
                            std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    std::error_code ignored;
    fs::remove(AgentFiles::requestFile(agentFolder, name), ignored);
}

// A missing body or a failed encoding leaves the bytes empty, so the helper gets the empty
// response that is logged as yielded.
void AgentBridge::writeDecision(const AgentDecision& decision, const AgentRequest& request) {
    QByteArray bytes;
    if (const std::optional<JsonRecord::Json> body = AgentRequest::body(decision, request)) {
        if (Result<QByteArray> encoded = JsonRecord::encodeCompact(*body))
            bytes = std::move(encoded).value();
    }
    writeResponse(bytes, request.id);
    const QString outcome = bytes.isEmpty() ? QStringLiteral("yielded")
                                            : QString::number(bytes.size()) + QStringLiteral(" bytes");
    CVLog::emit(QStringLiteral("agent: answered ") + AgentRequest::kindWord(request.kind.is) + emDash +
                outcome);
}

// The plain callback runs before the Qt signal, and both run on every change to m_pending.
void AgentBridge::notifyPendingChange() {
    if (m_onPendingChange)
        m_onPendingChange();
    Q_EMIT pendingChanged();
}

// The timer may be the one whose timeout is running right now, so it goes once that returns.
void AgentBridge::cancelDeadline(const QString& id) {
    const auto it = m_deadlines.find(id);
    if (it == m_deadlines.end())
        return;
    // Stopping keeps a queued timeout from firing after the request has already been answered.
    it->second->stop();
    it->second->deleteLater();
    m_deadlines.erase(it);
}

// This does nothing when no lock is held, so stop() followed by destruction releases the lock only
// once.
void AgentBridge::releaseLock() {
    if (!m_lock)
        return;
    AgentLock::release(*m_lock);
    m_lock.reset();
}
