#pragma once
// Files the recordings of the Voice Memos library as notes, each memo once per store (its
// unique id becomes the note's source_uuid), with Apple's transcript when the audio holds one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/ingest/ingest-log.hpp"
#include "tarnwick/store/store.hpp"
#include "tarnwick/voice-memos/voice-memos.hpp"

namespace tarnwick {

struct IngestReport {
    std::int64_t written = 0;
    std::int64_t skipped = 0;  // already in the store
    std::int64_t pending = 0;  // written without a transcript
    std::int64_t evicted = 0;  // only in iCloud, and downloads were not asked for
    std::int64_t failed = 0;
    std::int64_t unreadable = 0;  // note files of the store that could not be read

    // Three lines, a fourth when note files were unreadable; no line break at the end.
    std::string render() const;
    bool operator==(const IngestReport&) const = default;
};

// How cloud-only audio is fetched when downloads are asked for.
struct MemoDownload {
    std::filesystem::path tool = VoiceMemos::downloadTool;
    double timeout = 120;  // seconds to wait for each memo's audio
};

// Throws VoiceMemosError when the library cannot be found, listed or read, and StoreError
// when the store cannot be laid out or its notes listed; nothing is written then. A problem of one memo is logged, counted and skipped. Stops before a memo once limit
// notes are written or isCancelled answers true.
IngestReport ingestVoiceMemos(const Store& store, std::optional<std::int64_t> limit, bool downloadEvicted,
                              const std::vector<std::filesystem::path>& containers,
                              const std::function<bool()>& isCancelled, const IngestLog& log,
                              const MemoDownload& download = {});

}  // namespace tarnwick
