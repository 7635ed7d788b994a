#pragma once
// A survey of the Voice Memos library before anything is imported: how many memos, how
// many already carry Apple's transcript, how many would need one, and how much audio.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick {

struct ProbeReport {
    std::int64_t memoCount = 0;
    std::int64_t withTSRP = 0;  // audio present with a readable embedded transcript
    std::int64_t withoutTSRP = 0;  // audio present without one, or unreadable
    std::int64_t evicted = 0;  // audio only in iCloud
    std::int64_t missing = 0;  // audio not found
    double totalDurationSec = 0;  // seconds, over every memo

    std::string render() const;
    bool operator==(const ProbeReport&) const = default;
};

// Reads the library and its audio; writes and downloads nothing. Throws VoiceMemosError
// when the library cannot be found, listed or read.
ProbeReport probe(const std::vector<std::filesystem::path>& containers);

// The double in the C format "%.<places>f".
std::string pythonFormat(double value, int places);

}  // namespace tarnwick
