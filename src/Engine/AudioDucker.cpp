/*
 * Lowers and restores an output's volume without making the main thread wait. `duck` and `restore`
 * read their preferences on the calling thread, then queue `lower` and `putBack` on a
 * single-thread pool, so sound-server calls run in call order. The workers guard `m_saved` with
 * `m_lock`. They pass preference writes and log lines to `afterwards`, which queues them and posts
 * `runAfterwards` to the main thread. `waitForWork` drains the pool, runs any steps still queued
 * and waits for the preference file. `recoverAfterCrash` uses the stored volume only when nothing
 * is held in memory.
 */
#include "Engine/AudioDucker.h"

#include "Platform/OutputVolume.h"
#include "Support/CVLog.h"
#include "Support/PreferenceKeys.h"
#include "Support/Preferences.h"
#include "Support/SharedInstances.h"

#include <charconv>
#include <cmath>
#include <memory>

namespace {

// Created on the first call to `shared()`; the registered reset destroys it, and a later call
// builds a new one.
std::unique_ptr<AudioDucker>& sharedInstance() {
    static std::unique_ptr<AudioDucker> instance;
    return instance;
}

// The shortest text that reads back as the same float, always with a fractional part ("1.0").
QString volumeText(float value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // `to_chars` writes the shortest text that reads back as the same value. "1" becomes "1.0",
    // "0.25" stays as it is, and "1e-05" or inf/nan get no suffix.
    if (text.find_first_of(".e") == std::string::npos && std::isfinite(value))
        text += ".0";
    return QString::fromStdString(text);
}

QString key(const char* name) {
    return QLatin1String(name);
}

} // namespace

AudioDucker& AudioDucker::shared() {
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_unique<AudioDucker>(OutputVolume::standard());
        SharedInstances::registerReset([] { sharedInstance().reset(); });
    }
    return *instance;
}

AudioDucker::AudioDucker(OutputVolume& volume) : m_volume(volume) {
    // A single thread keeps lower and restore in call order. An expiry of -1 keeps that thread
    // alive between takes.
    m_worker.setMaxThreadCount(1);
    m_worker.setExpiryTimeout(-1);
}

AudioDucker::~AudioDucker() {
    // Queued tasks capture `this`, so the destructor waits for them to finish first.
    waitForWork();
}

bool AudioDucker::enabled() {
    return PreferenceKeys::duckOtherAudio();
}

float AudioDucker::level() {
    return PreferenceKeys::duckLevel();
}

std::optional<AudioDucker::Saved> AudioDucker::saved() const {
    std::lock_guard lock(m_lock);
    return m_saved;
}

void AudioDucker::duck() {
    if (!enabled())
        return;
    // The level and incognito flag are captured by value here, so the worker thread never reads
    // the preferences.
    m_worker.start(
        [this, level = level(), incognito = PreferenceKeys::incognitoMode()] { lower(level, incognito); });
}

void AudioDucker::restore() {
    // Does not check `enabled()`, so a duck made before the setting was switched off is still put
    // back; with nothing saved, `putBack` returns at once.
    m_worker.start([this, incognito = PreferenceKeys::incognitoMode()] { putBack(incognito); });
}

void AudioDucker::waitForWork() {
    m_worker.waitForDone();
    // Runs the steps whose queued calls haven't been delivered yet; those calls later find an
    // empty list.
    runAfterwards();
    Preferences::standard().waitForWrites();
}

// The ducker's thread.
void AudioDucker::lower(float level, bool incognito) {
    {
        std::lock_guard lock(m_lock);
        // A second duck without a restore in between keeps the first original, so the restore
        // returns to the volume from before the duck, not the lowered one.
        if (m_saved)
            return;
    }
    const std::optional<QString> device = m_volume.defaultOutput();
    if (!device)
        return;
    const std::optional<float> current = m_volume.volume(*device);
    if (!current)
        return;
    // For example, a current volume of 0.8 and a level of 0.25 give 0.2. NaN becomes 0, and other
    // results are clamped to the range 0 to 1.
    float lowered = *current * level;
    lowered = std::isnan(lowered) ? 0.0f : std::clamp(lowered, 0.0f, 1.0f);
    // A nonzero status means the write failed: nothing is saved, and a later restore does nothing.
    if (m_volume.setVolume(*device, lowered) != 0)
        return;
    {
        std::lock_guard lock(m_lock);
        m_saved = Saved{*device, *current, !incognito};
    }
    afterwards([device = *device, original = *current, lowered, incognito] {
        // Written by the preferences' own thread: a take starts while this is on its way.
        Preferences::standard().applyInBackground(
            {{key(PreferenceKeys::duckedOriginalVolumeKey), Preferences::Json(static_cast<double>(original))},
             {key(PreferenceKeys::duckedOutputDeviceKey), Preferences::Json(device.toStdString())}});
        if (!incognito)
            CVLog::emit(QStringLiteral("duck: ") + volumeText(original) + QStringLiteral(" → ") +
                        volumeText(lowered) + QStringLiteral(" on device ") + device);
    });
}

// The ducker's thread. The stored original goes only once the volume is back: a crash in between
// leaves a record the next launch finds the volume already matching.
void AudioDucker::putBack(bool incognito) {
    std::optional<Saved> taken;
    {
        std::lock_guard lock(m_lock);
        // The swap takes the saved record and clears it under one lock, so a second restore finds
        // nothing to put back.
        taken.swap(m_saved);
    }
    if (!taken)
        return;
    const Saved saved = *taken;
    const bool log = saved.loggable && !incognito;
    QString line;
    bool failed = false;
    const std::optional<float> current = m_volume.volume(saved.device);
    if (!current) {
        line = QStringLiteral("duck: restore skipped — device ") + saved.device + QStringLiteral(" gone");
        failed = true;
    } else if (saved.original > *current) {
        const int status = m_volume.setVolume(saved.device, saved.original);
        line = QStringLiteral("duck: restored ") + volumeText(saved.original) + QStringLiteral(" (was ") +
               volumeText(*current) + QStringLiteral(")") +
               (status != 0 ? QStringLiteral(" — write failed ") + QString::number(status) : QString());
    } else {
        line = QStringLiteral("duck: restore skipped — volume ") + volumeText(*current) +
               QStringLiteral(" already at or above ") + volumeText(saved.original);
    }
    // The stored record is cleared even when the device is gone or the write failed, so the next
    // launch doesn't retry it.
    afterwards([line = std::move(line), log, failed] {
        Preferences::standard().applyInBackground(
            {{key(PreferenceKeys::duckedOriginalVolumeKey), std::nullopt},
             {key(PreferenceKeys::duckedOutputDeviceKey), std::nullopt}});
        if (log)
            CVLog::emit(line, failed);
    });
}

// Preferences are changed on the main thread only; the steps run there in the order queued.
void AudioDucker::afterwards(std::function<void()> step) {
    {
        std::lock_guard lock(m_lock);
        m_afterwards.push_back(std::move(step));
    }
    // The call is queued to `m_mainContext`'s thread, so a call still pending when the ducker is
    // destroyed goes away with that object.
    QMetaObject::invokeMethod(
        &m_mainContext, [this] { runAfterwards(); }, Qt::QueuedConnection);
}

void AudioDucker::runAfterwards() {
    std::vector<std::function<void()>> steps;
    {
        std::lock_guard lock(m_lock);
        // Steps run outside the lock. A step queued while these are running waits for the next
        // call.
        steps.swap(m_afterwards);
    }
    for (const std::function<void()>& step : steps)
        step();
}

void AudioDucker::recoverAfterCrash() {
    // Finishes any work in flight first, so that `saved()` is final.
    waitForWork();
    // A volume lowered in this run owns the stored values, so they are left in place.
    if (saved())
        return;
    const std::optional<double> stored = PreferenceKeys::duckedOriginalVolume();
    const QString device = PreferenceKeys::duckedOutputDevice();
    Preferences& preferences = Preferences::standard();
    if (!stored) {
        if (!device.isEmpty()) // a stray output name without its volume
            preferences.remove(key(PreferenceKeys::duckedOutputDeviceKey));
        return;
    }
    preferences.remove(key(PreferenceKeys::duckedOriginalVolumeKey));
    preferences.remove(key(PreferenceKeys::duckedOutputDeviceKey));
    const auto original = static_cast<float>(*stored);
    // Rejects zero, negatives, values above 1 and NaN; the stored keys are already removed either
    // way.
    if (!(original > 0 && original <= 1))
        return;
    // Only the output that was lowered gets its volume back: the default may be another, louder
    // device by now. A value stored without its output cannot be placed and is dropped.
    if (device.isEmpty())
        return;
    const std::optional<float> current = m_volume.volume(device);
    if (!current)
        return;
    // As in `putBack`, the volume is only ever raised, never lowered.
    if (original > *current)
        m_volume.setVolume(device, original);
}
