/*
 * Finds notes whose audio is in the store but which have no stored voices, and fingerprints their
 * speakers one note at a time. VoiceRecognitionService::scan checks that a scan can run and hands
 * runScan a compute function; runScan does its bookkeeping under lock_ and releases it while
 * compute works on a note. Compute goes from the audio to speaker turns per channel, from turns to
 * printed numbers, and from there to fingerprints. Because the service can change while the lock
 * is free, runScan tests its state again before it passes a result to the engine.
 */
#include "pipeline/voice-scan.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "pipeline/channel-analyzer.hpp"
#include "pipeline/voice-log.hpp"
#include "pipeline/voice-recognition-service.hpp"
#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"
#include "tarnwick/store/store.hpp"
#include "transcription/diarizer-audio.hpp"
#include "transcription/model-catalogue.hpp"

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using platform::SystemLogType;

void scanInfo(const std::string& message) { voiceLog().log(SystemLogType::info, message, true); }

}  // namespace

namespace VoiceScan {

// Works on the normalised text of the path, so the file need not exist. With the root /data/notes,
// "a/../b.wav" gives /data/notes/b.wav, while "../x.wav" becomes /data/x.wav and is refused.
std::optional<fs::path> inStore(const fs::path& storeRoot, const std::optional<std::string>& path) {
    if (!path || path->empty() || path->front() == '/') return std::nullopt;
    std::error_code error;
    std::string base = fs::absolute(storeRoot, error).lexically_normal().string();
    while (base.size() > 1 && base.ends_with('/')) base.pop_back();
    const fs::path candidate = (fs::path(base) / *path).lexically_normal();
    // The added slash keeps out siblings such as /data/notes-old. A path like "." normalises to
    // the base with a trailing slash, which the second test refuses.
    if (!candidate.string().starts_with(base + "/") || candidate.string() == base + "/") return std::nullopt;
    return candidate;
}

Diarize offlineDiarization() {
    return [](const std::vector<float>& samples, const std::string& prefix, bool shortRecordingFloor,
              const platform::CancellationToken& token) {
        return ChannelAnalyzer::offlineTurns(samples, prefix, shortRecordingFloor, token);
    };
}

std::vector<std::vector<SpeakerTurn>> turnsByChannel(const fs::path& audio, bool shortRecordingFloor,
                                                     const std::function<void(std::int64_t, const std::exception&)>& onFailure,
                                                     const platform::CancellationToken& token, const Diarize& diarize) {
    std::vector<std::vector<SpeakerTurn>> lists;
    for (std::int64_t channel = 0; channel < 2; ++channel) {
        token.throwIfCancelled();
        const auto samples =
            transcription::DiarizerAudio::monoSamples(channel, audio, transcription::DiarizerAudio::modelSampleRate);
        // A channel without samples ends the reading and is not reported as a failure, so the
        // result may hold one list or none.
        if (!samples) return lists;
        try {
            lists.push_back(diarize(*samples, channelPrefixes[channel], shortRecordingFloor, token));
        } catch (const platform::CancellationError&) {
            // Cancellation ends the whole call instead of being reported as a failed channel.
            throw;
        } catch (const std::exception& error) {
            onFailure(channel, error);
            // The empty list keeps each list's index equal to its channel number.
            lists.emplace_back();
        }
    }
    return lists;
}

std::optional<std::map<std::int64_t, tarnwick::Fingerprint>> fingerprints(const Job& job, VoiceFingerprinter& fingerprinter,
                                                                          bool shortRecordingFloor,
                                                                          const platform::CancellationToken& token,
                                                                          const Diarize& diarize) {
    // The failure callback may run on another thread than the one that reads the flag.
    std::mutex flagLock;
    bool failed = false;
    std::vector<std::vector<SpeakerTurn>> lists;
    try {
        lists = turnsByChannel(
            job.audio, shortRecordingFloor,
            [&](std::int64_t channel, const std::exception& error) {
                {
                    std::lock_guard guard(flagLock);
                    failed = true;
                }
                voiceLog().log(SystemLogType::error,
                               "scan: note " + job.noteID + " channel " + std::to_string(channel) +
                                   " not diarized: " + error.what(),
                               true);
            },
            token, diarize);
    } catch (const std::exception&) {
        // Cancellation during diarization also arrives here and becomes an absent result.
        return std::nullopt;
    }
    {
        std::lock_guard guard(flagLock);
        // One failed channel discards the whole note, even if the other gave turns, so that no
        // partial set of speakers is passed on.
        if (failed) return std::nullopt;
    }
    if (token.isCancelled()) return std::nullopt;

    // The mapping needs the turns of both channels together; the separate lists are kept for the
    // fingerprinter.
    std::vector<SpeakerTurn> joined;
    for (const auto& list : lists) joined.insert(joined.end(), list.begin(), list.end());
    const std::map<std::int64_t, std::string> mapping = transcription::VoiceScanMapping::map(job.blockStarts, joined);
    // An empty map is a success, unlike nullopt: runScan still passes it to the engine, whereas
    // nullopt leaves the note for the next scan.
    if (mapping.empty()) return std::map<std::int64_t, tarnwick::Fingerprint>{};

    std::set<std::string> mapped;
    for (const auto& [number, slot] : mapping) mapped.insert(slot);
    // Only turns of speakers with a printed number are fingerprinted. A list may become empty here
    // but is not removed, so the channel order holds.
    for (auto& list : lists) std::erase_if(list, [&](const SpeakerTurn& turn) { return !mapped.contains(turn.speaker); });
    const VoiceFingerprinter::Fingerprints bySlot = fingerprinter.fingerprints(job.audio, lists);
    if (token.isCancelled()) return std::nullopt;
    std::map<std::int64_t, tarnwick::Fingerprint> result;
    for (const auto& [number, slot] : mapping) {
        // Several numbers may share a slot: if 1 and 2 both map to A, both get A's fingerprint. A
        // number whose slot has no fingerprint is left out.
        if (auto found = bySlot.find(slot); found != bySlot.end()) result[number] = found->second;
    }
    return result;
}

}  // namespace VoiceScan

std::vector<std::string> VoiceRecognitionService::notesToScan() {
    std::lock_guard guard(lock_);
    return notesToScanLocked();
}

// The caller must hold lock_. A store that cannot be read gives an empty list, which runScan
// reports as 0 of 0.
std::vector<std::string> VoiceRecognitionService::notesToScanLocked() const {
    const std::vector<std::string> ids = voices_.noteIDs();
    const std::set<std::string> fingerprinted(ids.begin(), ids.end());
    std::vector<std::string> result;
    tarnwick::NoteListing listing;
    try {
        listing = tarnwick::Store(storeRoot_).allNotesWithPaths();
    } catch (const std::exception&) {
        return {};
    }
    for (const auto& [path, note] : listing.notes) {
        if (fingerprinted.contains(note.id)) continue;
        const auto audio = VoiceScan::inStore(storeRoot_, note.media);
        std::error_code error;
        if (audio && fs::exists(*audio, error)) result.push_back(note.id);
    }
    // Descending order of the id strings, whatever order the store lists them in.
    std::sort(result.begin(), result.end(), std::greater<>());
    return result;
}

// Reads the note again by id, since it may have changed or gone after the list was made.
std::optional<VoiceScan::Job> VoiceRecognitionService::scanJob(const std::string& noteID) const {
    std::optional<tarnwick::Note> note;
    try {
        note = tarnwick::Store(storeRoot_).noteById(noteID);
    } catch (const std::exception&) {
    }
    if (!note) return std::nullopt;
    const auto audio = VoiceScan::inStore(storeRoot_, note->media);
    std::error_code error;
    if (!audio || !fs::exists(*audio, error)) return std::nullopt;
    VoiceScan::Job job{noteID, *audio, {}};
    // The transcript is optional: if it is missing, unreadable or not valid UTF-8, the job goes
    // ahead with no block starts.
    if (const auto transcript = VoiceScan::inStore(storeRoot_, note->transcript)) {
        try {
            const std::string text = platform::readFileContents(*transcript);
            if (platform::isValidUtf8(text)) job.blockStarts = transcription::VoiceScanMapping::blockStarts(text);
        } catch (const std::exception&) {
        }
    }
    return job;
}

// The checks hold lock_ in a scope of their own because runScan takes it again. Another thread can
// get in between, so runScan repeats the tests for a running scan and for recognition being on.
void VoiceRecognitionService::scan(bool shortRecordingFloor, const Progress& progress, const platform::CancellationToken& token) {
    {
        std::lock_guard guard(lock_);
        if (isScanning_) {
            scanInfo("scan not started: one is already running");
            return;
        }
        if (!isEnabled()) {
            scanInfo("scan skipped: recognition is off");
            progress({0, 0, std::nullopt});
            return;
        }
        if (!transcription::VoiceModel::isPresent(fingerprinter_.modelFolder())) {
            scanInfo("scan skipped: the voice model is not downloaded");
            progress({0, 0, std::nullopt});
            return;
        }
        if (!transcription::SonavelModelProvisioning::isPresent(transcription::ModelFeature::speakerLabels,
                                                                transcription::SpeakerModel::base())) {
            scanInfo("scan skipped: the speaker model is not downloaded");
            progress({0, 0, std::nullopt});
            return;
        }
    }
    runScan(progress,
            [this, shortRecordingFloor](const VoiceScan::Job& job, const platform::CancellationToken& cancel) {
                return VoiceScan::fingerprints(job, fingerprinter_, shortRecordingFloor, cancel);
            },
            token);
}

void VoiceRecognitionService::runScan(const Progress& progress, const ScanCompute& compute,
                                      const platform::CancellationToken& token) {
    Lock guard(lock_);
    if (isScanning_) {
        scanInfo("scan not started: one is already running");
        return;
    }
    if (!isEnabled() || !ownsVoicesLocked()) {
        progress({0, 0, std::nullopt});
        return;
    }
    // Stays set while the lock is released below, which keeps a second scan from starting in the
    // gaps.
    isScanning_ = true;
    sweepLocked();
    // A different generation_ later on means that the voice data this scan began with is no longer
    // current.
    const std::int64_t remembered = generation_;
    const std::vector<std::string> ids = notesToScanLocked();
    const auto total = std::int64_t(ids.size());
    std::int64_t done = 0;
    for (const std::string& id : ids) {
        if (token.isCancelled()) break;
        if (!isEnabled() || generation_ != remembered) {
            scanInfo("scan stopped: recognition was switched off or the voice data deleted");
            break;
        }
        // The callback runs with lock_ held. The count excludes the note being started, so the
        // first of three reports 0 of 3.
        progress({done, total, id});
        const std::optional<VoiceScan::Job> job = scanJob(id);
        if (!job) {
            ++done;
            continue;
        }
        // The slow work runs unlocked, on a job that holds its own copies of the id, path and
        // block starts.
        guard.unlock();
        const auto fingerprints = compute(*job, token);
        guard.lock();
        // Tested before the missing result, because a cancelled computation also returns nullopt
        // and would be logged as a failure.
        if (token.isCancelled()) break;
        if (!fingerprints) {
            voiceLog().log(SystemLogType::error, "scan: note " + id + " failed and is left for the next scan", true);
            ++done;
            continue;
        }
        // Fingerprints computed before a switch-off or a deletion must not be stored after it.
        if (!isEnabled() || generation_ != remembered) break;
        bool exists = false;
        try {
            exists = tarnwick::Store(storeRoot_).noteById(id).has_value();
        } catch (const std::exception&) {
        }
        // The note may have gained voices or been deleted during the computation; the result is
        // then dropped. A store that throws counts as a deleted note.
        if (voices_.voices(id) || !exists) {
            ++done;
            continue;
        }
        // True when some block start has a number of 1 or more: numbers 0 and 2 give true, 0 alone
        // or no entries give false.
        const bool labelled =
            std::any_of(job->blockStarts.begin(), job->blockStarts.end(), [](const auto& entry) { return entry.first >= 1; });
        engine().noteFingerprinted(id, *fingerprints, labelled);
        scanInfo("scan: note " + id + ": " + std::to_string(fingerprints->size()) + " speakers fingerprinted");
        ++done;
    }
    // After an early stop done stays below total: cancelling during the third of five notes
    // reports 2 of 5.
    progress({done, total, std::nullopt});
    isScanning_ = false;
}

}  // namespace pipeline
