#pragma once
// The speech-synthesis engines of the package, offered to its callers.

#include <array>

namespace sonavel {

enum class TtsBackend {
    pocketTts,
    pocketTtsSmall,
    kokoroAne,
    styletts2,
    supertonic3,
    luxtts,
    neuTts,
    redudov,
    chatterbox,
    chatterboxNano,
    dadedid,
};

inline constexpr std::array<TtsBackend, 11> allTtsBackends = {
    TtsBackend::pocketTts, TtsBackend::pocketTtsSmall, TtsBackend::kokoroAne, TtsBackend::styletts2,
    TtsBackend::supertonic3, TtsBackend::luxtts, TtsBackend::neuTts, TtsBackend::redudov,
    TtsBackend::chatterbox, TtsBackend::chatterboxNano, TtsBackend::dadedid,
};

}  // namespace sonavel
