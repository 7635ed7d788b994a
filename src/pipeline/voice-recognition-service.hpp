#pragma once
// The one door through which the application reaches voice recognition: one service per
// note store root, over the per-user voice folder, the fingerprinter and the user's
// recognition switch. Each call builds the recognition engine afresh. Nothing throws:
// every failure ends in an empty result and a line in the system log.
//
// Operations run one at a time under the service's lock. Those that wait (fingerprinting,
// a scan's per-note work) let go of it meanwhile and, once back, check cancellation, the
// switch and generation() before they write, so that nothing is written after the voice
// data was deleted or recognition switched off.
//
// The voice folder belongs to the first store that writes it; a service on another store
// root changes nothing in it (it still reads it where an operation only reads).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/store-note-names.hpp"
#include "pipeline/voice-fingerprinter.hpp"
#include "pipeline/voice-scan.hpp"
#include "platform/concurrency/cancellation.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "tarnwick/voices/voice-recognition.hpp"
#include "tarnwick/voices/voice-store.hpp"

namespace pipeline {

struct SpeakerRenamed {
    tarnwick::SpeakerNames::Map speakers;  // the note's names after the rename
    tarnwick::VoiceChange change;
    bool operator==(const SpeakerRenamed&) const = default;
};

struct VoicePeople {
    std::vector<tarnwick::PersonSummary> summaries;
    std::map<std::string, std::vector<tarnwick::VoiceRef>> recognised;  // by person id: speakers recognised as them
    bool operator==(const VoicePeople&) const = default;
};

struct VoiceSuggestion {
    std::string person;  // id
    std::string name;
    bool operator==(const VoiceSuggestion&) const = default;
};

struct VoiceClip {
    std::filesystem::path audio;
    double start = 0;  // seconds
    double length = 0;  // seconds
    bool operator==(const VoiceClip&) const = default;
};

struct VoiceDisplay {
    std::map<std::int64_t, tarnwick::VoiceSource> marks;
    std::map<std::int64_t, VoiceSuggestion> suggestions;
    bool operator==(const VoiceDisplay&) const = default;
};

class VoiceRecognitionService {
public:
    using Numbers = std::map<std::string, std::int64_t>;  // diarizer speaker id to printed number
    using Compute = std::function<VoiceFingerprinter::Fingerprints()>;
    using Names = std::map<std::int64_t, std::string>;  // printed number to name
    using ScanCompute = std::function<std::optional<std::map<std::int64_t, tarnwick::Fingerprint>>(
        const VoiceScan::Job& job, const platform::CancellationToken& token)>;
    using Progress = std::function<void(const VoiceScanProgress&)>;

    // voices keeps its folder; its owner key becomes the one of storeRoot.
    VoiceRecognitionService(std::filesystem::path storeRoot, tarnwick::VoiceStore voices,
                            std::shared_ptr<platform::UserDefaults> defaults, VoiceFingerprinter& fingerprinter);
    VoiceRecognitionService(const VoiceRecognitionService&) = delete;
    VoiceRecognitionService& operator=(const VoiceRecognitionService&) = delete;

    // One service per standardised root, kept for the life of the process.
    static VoiceRecognitionService& shared(const std::filesystem::path& storeRoot);

    bool isEnabled() const;
    // Transcripts label a lone speaker exactly when recognition is on.
    bool labelsLoneSpeaker() const { return isEnabled(); }
    bool ownsVoices() const;
    std::int64_t generation() const;
    bool isScanning() const;

    // Recordings and notes.
    tarnwick::VoiceChange noteSaved(const std::string& noteID, const std::filesystem::path& audio,
                                    const std::vector<std::vector<SpeakerTurn>>& turnsByChannel, const Numbers& numbers);
    tarnwick::VoiceChange noteSaved(const std::string& noteID, const Numbers& numbers, const Compute& compute);
    // The names to carry into the re-made transcript, by new number; none when cancelled.
    std::optional<Names> noteEnhanced(const std::string& noteID, const std::filesystem::path& audio,
                                      const std::vector<std::vector<SpeakerTurn>>& turnsByChannel, const Numbers& numbers,
                                      const platform::CancellationToken& token = {});
    std::optional<Names> noteEnhanced(const std::string& noteID, const Numbers& numbers, const Compute* compute,
                                      const platform::CancellationToken& token = {});
    tarnwick::VoiceChange noteRewritten(const std::string& noteID);
    void noteRewriteFailed(const std::string& noteID);
    void noteDeleted(const std::string& noteID);
    void noteMoved(const std::string& from, const std::string& to);
    tarnwick::VoiceChange recognitionTurnedOn();
    void sweep();
    // Raises generation() and deletes the whole voice folder, when it belongs to this store.
    void deleteAll();

    // People, speaker edits and undo.
    std::optional<SpeakerRenamed> renameSpeaker(const std::string& noteID, std::int64_t speaker, const std::string& name);
    tarnwick::VoiceChange confirm(const std::string& noteID, std::int64_t speaker);
    tarnwick::VoiceChange notThem(const std::string& noteID, std::int64_t speaker);
    tarnwick::VoiceChange accept(const std::string& noteID, std::int64_t speaker, const std::string& person);
    void blockMoved(const std::string& noteID, const std::vector<std::int64_t>& speakers);
    void undo(const std::string& batch);
    VoicePeople people();
    std::vector<tarnwick::UnknownVoice> unknownVoices();
    std::optional<VoiceClip> clip(const tarnwick::VoiceRef& ref);
    std::int64_t renamePerson(const std::string& id, const std::string& name);
    void deletePerson(const std::string& id, bool clearRecognised);
    VoiceDisplay display(const std::string& noteID);

    // The library voice scan: every note with audio in the store and no voice file yet,
    // diarized again and fingerprinted. progress is called under the service's lock.
    void scan(bool shortRecordingFloor, const Progress& progress, const platform::CancellationToken& token = {});
    void runScan(const Progress& progress, const ScanCompute& compute, const platform::CancellationToken& token = {});
    // Newest first.
    std::vector<std::string> notesToScan();

    const std::filesystem::path& storeRoot() const { return storeRoot_; }
    const tarnwick::VoiceStore& voices() const { return voices_; }

private:
    using Lock = std::unique_lock<std::mutex>;

    tarnwick::VoiceRecognition engine();
    bool ownsVoicesLocked() const;
    Names forgetRenumbered(const std::string& noteID);
    void sweepLocked();
    std::vector<std::string> notesToScanLocked() const;
    std::optional<VoiceScan::Job> scanJob(const std::string& noteID) const;
    std::map<std::int64_t, tarnwick::Fingerprint> byNumber(const VoiceFingerprinter::Fingerprints& fingerprints,
                                                           const Numbers& numbers) const;

    const std::filesystem::path storeRoot_;
    const tarnwick::VoiceStore voices_;
    const std::shared_ptr<platform::UserDefaults> defaults_;
    VoiceFingerprinter& fingerprinter_;
    StoreNoteNames notes_;
    mutable std::mutex lock_;
    std::int64_t generation_ = 0;
    bool isScanning_ = false;
};

}  // namespace pipeline
