#pragma once
// Helpers of the pipeline tests: a note store in a temporary folder, tones made with sox
// and ffmpeg, and a synthetic speaker-embedding model whose embedding is the normalised
// spectrum of what it hears, so that two tones give two far-apart voices and one tone
// the same voice wherever it sounds.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/voice-recognition-service.hpp"
#include "platform/concurrency/cancellation.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/log/system-log.hpp"
#include "support/gate.hpp"
#include "support/support.hpp"
#include "tarnwick/store/note.hpp"
#include "tarnwick/voices/speaker-names.hpp"

namespace pipeline::testing {

// One stretch of a tone on one channel.
struct Tone {
    double start = 0;  // seconds
    double end = 0;
    double frequency = 440;  // Hz
};

// A file of the tones (channels 0 and 1; silence elsewhere) at 48 kHz, its format by its
// extension (".wav", ".m4a"), made with sox and, for what sox cannot write, ffmpeg.
void makeTones(const std::filesystem::path& file, double seconds, const std::vector<std::vector<Tone>>& channels);

// A valid memo note with the id.
tarnwick::Note memo(const std::string& id);
// Files a note through the store with the transcript and a copy of the audio; the note
// as written (its media and transcript paths set).
tarnwick::Note fileNote(const std::filesystem::path& storeRoot, const std::string& id,
                        const std::optional<std::string>& transcript, const std::optional<std::filesystem::path>& audio,
                        const tarnwick::SpeakerNames::Map& speakers = {});

// Registers the spectrum model under a name of its own and writes its bundle where the
// voice model belongs under modelsBase. Unregistered by the destructor.
class SpectrumVoiceModel {
public:
    // From the call numbered failFrom (from 1) on, every call throws "embedding failed".
    explicit SpectrumVoiceModel(const std::filesystem::path& modelsBase, int failFrom = 0);
    ~SpectrumVoiceModel();
    SpectrumVoiceModel(const SpectrumVoiceModel&) = delete;
    SpectrumVoiceModel& operator=(const SpectrumVoiceModel&) = delete;
    int calls() const;

private:
    std::string name_;
    std::shared_ptr<std::atomic<int>> calls_;
};

// The normalised spectrum the model gives for a clip.
std::vector<float> spectrumEmbedding(std::span<const float> waveform);
// 0.5 sin at the frequency, 16 kHz.
std::vector<float> tone(double seconds, double frequency);
// 16 kHz audio loud for the first loudSeconds of every period (a 150 Hz tone with noise,
// far beyond full scale, which the synthetic diarizer's slots need), near silence between.
std::vector<float> loudSpeech(double seconds, unsigned seed, double period, double loudSeconds);

using Gate = testsupport::Gate;

// Installs a memory sink for the life of the object.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    // The messages of subsystem "app.quillbay", category "voice", in order.
    std::vector<std::string> voiceMessages() const;
    bool contains(const std::string& message) const;
    std::vector<platform::SystemLogRecord> records() const { return sink_->records(); }

private:
    std::shared_ptr<platform::MemoryLogSink> sink_;
    std::shared_ptr<platform::SystemLogSink> previous_;
};

// Every file under folder with its bytes, by relative path.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder);

// A recognition service, switched on, over a store and a voice folder in a temporary
// folder, with the spectrum voice model.
class VoiceServiceFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void switchOff() { defaults->setBool("speakerRecognitionEnabled", false); }
    // Saves the note's speaker 1 with a fixed fingerprint; what recognition changed.
    tarnwick::VoiceChange saveFixedVoice(const std::string& noteID);

    testsupport::TemporaryFolder folder;
    std::filesystem::path root = folder / "quill";
    std::filesystem::path voicesDir = folder / "voices";
    std::filesystem::path models = folder / "models";
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();
    SpectrumVoiceModel model{models};
    VoiceFingerprinter fingerprinter{models};
    CapturedLog log;
    std::unique_ptr<VoiceRecognitionService> service;
};

}  // namespace pipeline::testing
