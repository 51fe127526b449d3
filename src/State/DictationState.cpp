#include "State/DictationState.h"

DictationState DictationState::loadingModel(std::optional<double> progress) {
    DictationState s(Kind::loadingModel);
    s.m_progress = progress;
    return s;
}

DictationState DictationState::recording(Clock::time_point started) {
    DictationState s(Kind::recording);
    s.m_started = started;
    return s;
}

DictationState DictationState::error(const QString& message) {
    DictationState s(Kind::error);
    s.m_message = message;
    return s;
}

bool DictationState::operator==(const DictationState& other) const {
    if (m_kind != other.m_kind)
        return false;
    switch (m_kind) {
    case Kind::loadingModel:
        if (m_progress.has_value() != other.m_progress.has_value())
            return false;
        return !m_progress || *m_progress == *other.m_progress; // NaN compares unequal
    case Kind::recording:
        return m_started == other.m_started;
    case Kind::error:
        return m_message == other.m_message;
    default:
        return true;
    }
}
