#pragma once
// Gives the turns of speakers with too little airtime (a cough, an echo, stray frames)
// to the nearest surviving speaker. No turn is dropped, merged or re-timed.

#include <set>
#include <span>
#include <string>
#include <vector>

#include "transcription/segment.hpp"

namespace transcription::SpeakerTurnCleanup {

// A recording whose last turn ends before this many seconds is short.
constexpr double shortRecordingSeconds = 120;
// Seconds of airtime that also let a speaker of a short recording survive, when asked for.
constexpr double shortRecordingAirtimeFloor = 1.0;

// A speaker survives when its airtime reaches absoluteFloorSeconds, or relativeFloor times
// the total airtime, or (shortRecordingFloor set, recording short) 1 s; protected ids
// that occur always survive; when none survives, the one with the most airtime does (the
// first of several with equal airtime). Every other speaker's turns take the speaker of
// the nearest surviving turn: the smallest gap (0 when touching or overlapping), then the
// speaker with more airtime, then the earlier turn. Same length and order as the input.
std::vector<SpeakerTurn> pruningSpuriousSpeakers(std::span<const SpeakerTurn> turns, double absoluteFloorSeconds,
                                                 double relativeFloor, bool shortRecordingFloor,
                                                 const std::set<std::string>& protectedIds = {});

}  // namespace transcription::SpeakerTurnCleanup
