#pragma once

#include "Persistence/RecordingMeta.h"
#include "State/HistoryEntry.h"

#include <QList>
#include <QScrollArea>
#include <QTimer>
#include <memory>
#include <optional>

class AudioPlayer;
class DSButton;
class DSText;
class HistoryStore;
class IconButton;
class QLabel;
class SafeTask;

// One saved take in the History page's detail pane: its date, a playback card (play/pause, a
// 48-bar waveform that shows progress and seeks on a click, the duration), the transcript, the
// text before clean-up when it differs, mode, model, duration and processing time, Copy and
// Delete. The pane's state (player, bars) stays when the page shows another take in it; the
// player of the old take is dropped then. Main thread.
class HistoryDetailView : public QScrollArea {
    Q_OBJECT

public:
    static constexpr int buckets = 48;
    static constexpr int stripWidth = 190; // 48 bars of 2, 2 apart

    explicit HistoryDetailView(const HistoryEntry& entry, QWidget* parent = nullptr);
    ~HistoryDetailView() override;

    void setEntry(const HistoryEntry& entry);
    const HistoryEntry& entry() const { return m_entry; }

    // "m:ss" of the take's length rounded to whole seconds (halves away from zero); minutes are
    // not wrapped into hours; 0:00 without a record.
    static QString durationString(const std::optional<RecordingMeta>& meta);
    // Seconds of milliseconds with one decimal ("1.2s").
    static QString secondsString(qint64 milliseconds);
    // Whether the before-clean-up panel shows: the raw text trimmed of blanks and tabs (not line
    // breaks) differs from the final text.
    static bool showsRawText(const RecordingMeta& meta);
    // The loudness of `buckets` equal slices of the file's first channel (root mean square),
    // scaled so the loudest is 1; frames after the last whole slice are left out. Empty when the
    // file cannot be read or holds no frames. Any thread.
    static QList<float> loadAmplitudes(const QString& path, int buckets);

    QString timeLine(const std::optional<RecordingMeta>& meta) const;
    void togglePlayback();
    void seek(double fraction);
    void copyTranscript();
    // Opens the confirmation; its "Delete" stops playback and moves the take to the Trash.
    void confirmDelete();

    bool isPlaying() const { return m_isPlaying; }
    AudioPlayer* player() const { return m_player.get(); }
    const QList<float>& amplitudes() const { return m_amplitudes; }
    // Bars drawn as played: the played fraction of 48 while playing or once moved from the start.
    int playedCount() const;
    bool isTicking() const { return m_tick.isActive(); }

Q_SIGNALS:
    // The bars of the current take arrived (empty when its audio cannot be read).
    void amplitudesLoaded();

protected:
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void ensurePlayer();
    void startPlaying();
    void setPlaying(bool playing);
    void refreshMeta();

    HistoryStore& m_history;
    HistoryEntry m_entry;
    std::unique_ptr<AudioPlayer> m_player;
    // Which player a finish came from: each made player gets the next number.
    quint64 m_playerSerial = 0;
    bool m_isPlaying = false;
    bool m_confirmingDelete = false;
    QList<float> m_amplitudes;
    QTimer m_tick;
    SafeTask* m_amplitudeTask;

    DSText* m_date;
    DSText* m_time;
    IconButton* m_playButton;
    QWidget* m_waveform;
    DSText* m_duration;
    QWidget* m_metaBlock;
    QLabel* m_transcript;
    QWidget* m_rawBlock;
    QLabel* m_rawText;
    QList<DSText*> m_cellValues;
};
