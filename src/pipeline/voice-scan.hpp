#pragma once
// The per-note steps of the library voice scan, which run outside the recognition
// service's lock: placing a note's paths inside its store, diarizing each channel of its
// audio afresh, and fingerprinting the speakers that can be tied to printed numbers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/voice-fingerprinter.hpp"
#include "platform/concurrency/cancellation.hpp"
#include "transcription/voice-scan-mapping.hpp"

namespace pipeline {

struct VoiceScanProgress {
    std::int64_t done = 0;  // notes handled so far: fingerprinted, skipped or failed
    std::int64_t total = 0;  // notes the scan set out to handle
    std::optional<std::string> currentNoteID;  // none in the report that ends a scan
    bool operator==(const VoiceScanProgress&) const = default;
};

namespace VoiceScan {

inline constexpr const char* channelPrefixes[] = {"mic:", "sys:"};

struct Job {
    std::string noteID;
    std::filesystem::path audio;  // inside the store
    transcription::VoiceScanMapping::BlockStarts blockStarts;  // empty when the transcript cannot be read
};

// The file a note's store-relative path names, when it lies strictly inside the store:
// none for no path, an empty or absolute one, or one that climbs out or names the root.
std::optional<std::filesystem::path> inStore(const std::filesystem::path& storeRoot, const std::optional<std::string>& path);

// Diarizes a channel's 16 kHz samples with its prefix; ChannelAnalyzer::offlineTurns unless replaced.
using Diarize = std::function<std::vector<SpeakerTurn>(const std::vector<float>& samples16k, const std::string& prefix,
                                                       bool shortRecordingFloor, const platform::CancellationToken& token)>;
Diarize offlineDiarization();

// One list per channel read (channel 0, then 1). A channel that fails to diarize is
// reported to onFailure and gives an empty list. Throws only CancellationError.
std::vector<std::vector<SpeakerTurn>> turnsByChannel(const std::filesystem::path& audio, bool shortRecordingFloor,
                                                     const std::function<void(std::int64_t, const std::exception&)>& onFailure,
                                                     const platform::CancellationToken& token,
                                                     const Diarize& diarize = offlineDiarization());

// Fingerprints by printed number; none when the note failed (a channel not diarized, or
// cancelled). An empty map when no speaker could be tied to a number. Never throws.
std::optional<std::map<std::int64_t, tarnwick::Fingerprint>> fingerprints(const Job& job, VoiceFingerprinter& fingerprinter,
                                                                          bool shortRecordingFloor,
                                                                          const platform::CancellationToken& token,
                                                                          const Diarize& diarize = offlineDiarization());

}  // namespace VoiceScan
}  // namespace pipeline
