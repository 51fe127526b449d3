#pragma once

#include "Speech/CohereDecoding.h"
#include "Speech/Matrix.h"

#include <span>
#include <vector>

class CohereModel;

// One pass's decoder: the cross-attention keys and values of the projected encoder output,
// computed once, and the self-attention cache of the tokens fed so far. Throws SpeechError past
// the position table or for an id outside the vocabulary.
class CohereDecoderSession final : public CohereLogitSource {
public:
    // `projected`: the encoder output at the decoder's width, [frames'][width].
    CohereDecoderSession(const CohereModel& model, const Matrix& projected);
    ~CohereDecoderSession() override;
    CohereDecoderSession(const CohereDecoderSession&) = delete;
    CohereDecoderSession& operator=(const CohereDecoderSession&) = delete;

    int contextSize() const override;
    std::vector<float> feed(std::span<const int> tokens) override;

private:
    const CohereModel& m_model;
    int m_length = 0;
    // Per layer l at 4 l: cross keys, cross values [frames'][width], self keys, self values
    // [positions fed so far, or more][width]; the model's, lent for the session's life.
    std::vector<Matrix> m_caches;
    Matrix& cache(std::size_t layer, int which) {
        return m_caches[4 * layer + static_cast<std::size_t>(which)];
    }
    enum { crossKeys, crossValues, selfKeys, selfValues };
};
