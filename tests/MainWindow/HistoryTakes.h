#pragma once

// Saved takes for the History page's tests: a folder under "recordings" with its record and,
// when asked, its audio.

#include "Persistence/Paths.h"
#include "Persistence/RecordingMeta.h"
#include "Support/JsonRecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QtEndian>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <vector>

namespace HistoryTakes {

inline RecordingMeta record(const QString& result, const QString& raw = {}) {
    RecordingMeta meta;
    meta.result = result;
    meta.rawResult = raw.isNull() ? result : raw;
    meta.modeName = QStringLiteral("Default");
    meta.modelName = QStringLiteral("Parakeet v3");
    meta.duration = 3000;
    meta.processingTime = 400;
    meta.datetime = QStringLiteral("2026-03-03T14:05:00");
    return meta;
}

// The take saved `seconds` after 1970; without a record its "meta.json" does not decode.
inline std::filesystem::path add(qint64 seconds, const std::optional<RecordingMeta>& meta) {
    const std::filesystem::path folder = Paths::recordingsFolder() / std::to_string(seconds);
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / "meta.json", std::ios::binary);
    if (meta) {
        const QByteArray json = JsonRecord::encodePretty(meta->toJson()).value();
        out.write(json.constData(), json.size());
    } else {
        out << "{ not json";
    }
    return folder;
}

// A WAV file of interleaved frames: 16-bit integer PCM, or 32-bit float. `claimedFrames` larger
// than the frames given writes a data chunk cut short, as a recording stopped mid-write.
inline void writeWav(const std::filesystem::path& path, std::span<const float> interleaved, int rate,
                     int channels = 1, bool floating = false, std::optional<size_t> claimedFrames = {}) {
    const int width = floating ? 4 : 2;
    QByteArray data;
    for (float sample : interleaved) {
        if (floating) {
            char bytes[4];
            std::memcpy(bytes, &sample, 4);
            data.append(bytes, 4);
        } else {
            const qint16 value =
                qint16(std::lround(std::clamp(sample, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
            char bytes[2];
            qToLittleEndian(value, bytes);
            data.append(bytes, 2);
        }
    }
    const quint32 dataSize =
        quint32((claimedFrames ? *claimedFrames : interleaved.size() / channels) * channels * width);
    QByteArray file;
    const auto u32 = [&file](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        file.append(b, 4);
    };
    const auto u16 = [&file](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        file.append(b, 2);
    };
    file.append("RIFF");
    u32(36 + dataSize);
    file.append("WAVEfmt ");
    u32(16);
    u16(floating ? 3 : 1);
    u16(quint16(channels));
    u32(quint32(rate));
    u32(quint32(rate * channels * width));
    u16(quint16(channels * width));
    u16(quint16(width * 8));
    file.append("data");
    u32(dataSize);
    file.append(data);
    std::ofstream(path, std::ios::binary).write(file.constData(), file.size());
}

// A sine of `seconds` at 16 kHz.
inline std::vector<float> sine(double frequency, double seconds, double amplitude = 0.5, int rate = 16000) {
    std::vector<float> out(size_t(seconds * rate));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = float(amplitude * std::sin(2 * M_PI * frequency * double(i) / rate));
    return out;
}

} // namespace HistoryTakes
