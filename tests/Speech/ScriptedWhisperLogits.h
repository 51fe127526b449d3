#pragma once

#include "Speech/WhisperModel.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

// Logits written by the test: `next` sees every token fed so far and returns the logits after it.
class ScriptedWhisperLogits final : public WhisperLogitSource {
public:
    using Script = std::function<std::vector<float>(const std::vector<int>& fed)>;
    explicit ScriptedWhisperLogits(Script script) : m_script(std::move(script)) {}

    int contextSize() const override { return 448; }
    int length() const override { return static_cast<int>(fed.size()); }
    void truncate(int length) override {
        fed.resize(std::min<std::size_t>(fed.size(), static_cast<std::size_t>(length)));
    }
    Matrix feed(std::span<const int> tokens, int firstRow) override {
        std::vector<std::vector<float>> rows;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            fed.push_back(tokens[i]);
            if (static_cast<int>(i) >= firstRow)
                rows.push_back(m_script(fed));
        }
        Matrix out(static_cast<int>(rows.size()), static_cast<int>(rows.front().size()));
        for (std::size_t r = 0; r < rows.size(); ++r)
            std::copy(rows[r].begin(), rows[r].end(), out.row(static_cast<int>(r)));
        return out;
    }

    std::vector<int> fed;

private:
    Script m_script;
};
