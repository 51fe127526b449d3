#pragma once

#include "Engine/Paster.h"
#include "Engine/ReadAloudService.h"
#include "Platform/KokoroRuntime.h"
#include "Support/CancelToken.h"
#include "Support/Result.h"
#include "Support/SharedCompletion.h"
#include "Support/TaskHandle.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class InputTrust;
class SpeechOutput;
class SystemSounds;

// Reads the selection of the application in front aloud with the Kokoro voice: copies it through
// the paste path, cuts it into chunks of at most 240 characters, and synthesises each chunk while
// the one before it plays, so at most two synthesised chunks wait at any time. Escape, the
// shortcut again, and the start of a take stop it. Every piece of older work (a synthesis that
// finishes late, a buffer played after a stop, a failure) is recognised by the generation after
// each wait and does nothing. Main thread only.
class ReadAloud final : public QObject, public ReadAloudService {
    Q_OBJECT

public:
    using Voice = std::shared_ptr<const KokoroVoice>;

    // What the reader works with; anything left empty is the application's own.
    struct Services {
        std::shared_ptr<KokoroRuntime> runtime;
        // Made on first use when none is given.
        SpeechOutput* output = nullptr;
        InputTrust* trust = nullptr; // the paste path's when none is given
        std::function<QCoro::Task<Paster::Selection>()> captureSelection;
        std::function<bool()> isVoiceOnDisk;
        SystemSounds* sounds = nullptr;
        // The wait between looks at a player that has not drained; 240 of them give up.
        std::chrono::milliseconds stallCheck = std::chrono::milliseconds(250);
    };

    static ReadAloud& shared();

    ReadAloud();
    explicit ReadAloud(Services services, QObject* parent = nullptr);
    ~ReadAloud() override;

    bool isSpeaking() const override { return m_isSpeaking; }
    void toggle() override;
    void stop() override;
    void setOnSpeakingChange(std::function<void()> onSpeakingChange) override;

    // Sentences, cut at spaces where longer than `budget` user-perceived characters, and merged
    // again while two still fit with a space between.
    static std::vector<QString> chunks(const QString& text, int budget);
    // The copied selection when there is one (even blank), else the clipboard's earlier text;
    // none when that is missing or only whitespace. Untrimmed.
    static std::optional<QString> textToRead(const std::optional<QString>& copied,
                                             const std::optional<QString>& existing);

private:
    QCoro::Task<void> begin();
    QCoro::Task<void> run(std::vector<QString> chunks, int generation, TaskHandle handle,
                          std::shared_ptr<std::atomic<bool>> stopFlag);
    QCoro::Task<Result<Voice>> warm();
    QCoro::Task<void> loadVoice(SharedCompletion<Result<Voice>> completion);
    QCoro::Task<Result<std::vector<float>>> synthesize(QString text, Voice voice, double speed, int depth,
                                                       std::shared_ptr<std::atomic<bool>> stopFlag);
    void schedule(std::vector<float> samples, int generation);
    void failed(std::size_t index, std::size_t count, const CorvalenError& error, int generation);
    void end(const QString& reason);
    void fail(const QString& message);
    QCoro::Task<void> clearError(QString message);
    void setSpeaking(bool speaking);
    SpeechOutput& output();
    InputTrust* trust() const;

    Services m_services;
    bool m_isSpeaking = false;
    std::function<void()> m_onSpeakingChange;
    Voice m_voice;
    std::optional<SharedCompletion<Result<Voice>>> m_loading;
    std::unique_ptr<SpeechOutput> m_ownOutput;
    SpeechOutput* m_output = nullptr;
    std::optional<TaskHandle> m_pipeline;
    // Tells a synthesis under way to give up, freeing the cores at once.
    std::shared_ptr<std::atomic<bool>> m_stopFlag;
    int m_generation = 0;
    int m_queued = 0;
    bool m_synthesisDone = false;
    bool m_starting = false;
    CancelToken m_lifetime;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
