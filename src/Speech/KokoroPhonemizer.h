#pragma once

#include "Support/Result.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

// Text to the phonemes the Kokoro voice reads, through the system's espeak-ng ("en-us", IPA).
// espeak-ng keeps one global state, so every call here runs under one process-wide lock; callable
// from any thread. Without its data files espeak-ng phonemises nothing and says nothing about it,
// which is why probe() phonemises a word before a voice is called ready.
namespace KokoroPhonemizer {

inline constexpr int missingVoiceCode = 26;

// "Read-aloud needs espeak-ng’s English voice — install espeak-ng-data."
std::string missingVoiceSentence();

// espeak-ng starts with its "en-us" voice and phonemises a word; else the missing-voice error.
Result<void> probe();

// The text as Kokoro's phoneme string: words as American English phonemes with stress marks,
// separated by spaces, with the punctuation Kokoro reads (; : , . ! ? — … " ( ) “ ”) kept where
// it stood. Empty for a text with nothing to say. Fails only when espeak-ng cannot start.
Result<std::string> phonemize(std::string_view text);

// espeak-ng's IPA for one clause, rewritten into Kokoro's symbols (eɪ → A, oʊ → O, dʒ → ʤ,
// ɚ → əɹ, the flap ɾ → T, …).
std::string kokoroSymbols(std::string_view espeakIpa);

// The phoneme string as the voice's token ids, one per symbol (UTF-8 character); symbols the
// vocabulary lacks are left out.
std::vector<int> tokenIds(std::string_view phonemes, const std::map<std::string, int>& vocabulary);

} // namespace KokoroPhonemizer
