#pragma once

#include <QString>

// The state of one catalogue row on this machine; kept in memory only.
struct InstallState {
    enum class Case { downloading, failed, notInstalled, installed };

    Case kind = Case::notInstalled;
    double fraction = 0; // downloading
    QString message;     // failed

    static InstallState downloading(double fraction) { return {Case::downloading, fraction, {}}; }
    static InstallState failed(QString message) { return {Case::failed, 0, std::move(message)}; }
    static InstallState notInstalled() { return {}; }
    static InstallState installed() { return {Case::installed, 0, {}}; }

    bool isDownloading() const { return kind == Case::downloading; }

    bool operator==(const InstallState& other) const {
        if (kind != other.kind)
            return false;
        if (kind == Case::downloading)
            return fraction == other.fraction;
        if (kind == Case::failed)
            return message == other.message;
        return true;
    }
};
