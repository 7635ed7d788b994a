/*
 * Synthesises the audio, notes and voice model that the pipeline tests run on, and captures what
 * they log. The registered model and a test that calls spectrumEmbedding directly share one
 * calculation, so a test can work out the embedding it should see. The model registry and the
 * system log sink belong to the whole process, so constructors change them and the matching
 * destructors put them back. VoiceServiceFixture joins these parts, and its service exists only
 * once SetUp has run.
 */
#include "pipeline-fixtures.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>

#include "platform/dsp/real-fft.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/audio-tools.hpp"
#include "support/support.hpp"
#include "tarnwick/store/store.hpp"
#include "transcription/model-catalogue.hpp"

namespace pipeline::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t spectrumLength = 512;  // 256 bins of 31.25 Hz at 16 kHz
}  // namespace

std::vector<float> spectrumEmbedding(std::span<const float> waveform) {
    platform::RealFft fft(spectrumLength);
    std::vector<std::complex<float>> bins(fft.binCount());
    std::vector<double> sum(256, 0.0);
    // Only whole windows count: 1300 samples give windows at 0 and 512, and the last 276 samples
    // are ignored. A clip shorter than 512 samples adds nothing and ends as all zeros.
    for (std::size_t from = 0; from + spectrumLength <= waveform.size(); from += spectrumLength) {
        fft.forward(waveform.data() + from, bins.data());
        // Adding magnitudes rather than complex values keeps windows that meet the tone at
        // different phases from cancelling each other.
        for (std::size_t k = 0; k < 256; ++k) sum[k] += std::abs(bins[k]);
    }
    double norm = 0;
    for (double value : sum) norm += value * value;
    norm = std::sqrt(norm);
    std::vector<float> embedding(256, 0.0f);
    // Silence has norm 0; leaving the zeros in place avoids dividing into NaN.
    if (norm > 0) {
        for (std::size_t k = 0; k < 256; ++k) embedding[k] = float(sum[k] / norm);
    }
    return embedding;
}

std::vector<float> tone(double seconds, double frequency) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * float(std::sin(2 * M_PI * frequency * double(i) / 16000));
    return samples;
}

void makeTones(const fs::path& file, double seconds, const std::vector<std::vector<Tone>>& channels) {
    constexpr int rate = 48000;
    const auto frames = static_cast<std::size_t>(seconds * rate);
    // Starts as silence, so gaps between pieces and channels with an empty list need no further
    // work.
    std::vector<float> interleaved(frames * channels.size(), 0.0f);
    for (std::size_t c = 0; c < channels.size(); ++c) {
        for (const Tone& piece : channels[c]) {
            // The index counts from the start of the file, so adjoining pieces of one frequency
            // join without a phase jump. An end beyond the file is cut at its last frame, and
            // where pieces overlap the later one in the list wins.
            for (auto i = static_cast<std::size_t>(piece.start * rate); i < std::min(frames, std::size_t(piece.end * rate)); ++i) {
                interleaved[i * channels.size() + c] = 0.5f * float(std::sin(2 * M_PI * piece.frequency * double(i) / rate));
            }
        }
    }
    const fs::path raw = file.parent_path() / (file.filename().string() + ".f32");
    testsupport::writeFloats(raw, interleaved);
    const std::string channelCount = std::to_string(channels.size());
    // The comparison is exact, so ".WAV" would go to ffmpeg and be encoded as AAC.
    if (file.extension() == ".wav") {
        testsupport::runTool({"sox", "-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32", "-c", channelCount,
                              raw.string(), "-b", "16", file.string()});
    } else {
        testsupport::runTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "f32le", "-ar", "48000", "-ac",
                              channelCount, "-i", raw.string(), "-c:a", "aac", "-b:a", "128k", file.string()});
    }
    fs::remove(raw);
}

// Notes differ only in what is built from the id, as "n1" gives "Recording n1" and "source-n1";
// the capture time is the same for all.
tarnwick::Note memo(const std::string& id) {
    tarnwick::Note note;
    note.id = id;
    note.type = "memo";
    note.source = "hotkey";
    note.captured = tarnwick::NoteTimestamp::fromISO("2024-03-05T10:30:00+01:00");
    note.title = "Recording " + id;
    note.sourceUUID = "source-" + id;
    note.engine = "none";
    note.quality = "pending";
    return note;
}

tarnwick::Note fileNote(const fs::path& storeRoot, const std::string& id, const std::optional<std::string>& transcript,
                        const std::optional<fs::path>& audio, const tarnwick::SpeakerNames::Map& speakers) {
    tarnwick::Store store(storeRoot);
    store.ensureLayout();
    tarnwick::Note note = memo(id);
    note.speakers = speakers;
    // Must come before writeNote, so that filing audio gets no waveform from this provider.
    store.setWaveformProvider([](const fs::path&) { return std::nullopt; });
    store.writeNote(note, transcript, audio);
    // Callers read the paths that writeNote set on this same object, as the store-note-names test
    // does with note.transcript.
    return note;
}

SpectrumVoiceModel::SpectrumVoiceModel(const fs::path& modelsBase, int failFrom) : calls_(std::make_shared<std::atomic<int>>(0)) {
    // Counts across all instances, so two models alive in one process never register the same
    // name.
    static std::atomic<int> counter{0};
    name_ = "spectrum-voice-" + std::to_string(++counter);
    platform::BuiltInModel model;
    // The function holds its own reference to the counter, so it stays valid even if a call
    // outlives this object.
    model.functions["main"].run = [calls = calls_, failFrom](const platform::FeatureProvider& inputs, platform::ModelState*) {
        // The increment comes first, so failing calls are counted too. With failFrom 2, call 1
        // succeeds and every later one throws; 0 never throws.
        if (++*calls >= failFrom && failFrom > 0) throw std::runtime_error("embedding failed");
        const auto waveform = platform::readFloats(*inputs.requiredFeature("waveform"));
        std::vector<float> values(3 * 256, 0.0f);
        // Only the first third of the flattened input is heard, and its embedding fills row 0;
        // rows 1 and 2 stay zero. An input of 30000 values is judged by its first 10000.
        const auto first = spectrumEmbedding(std::span<const float>(waveform).first(waveform.size() / 3));
        std::copy(first.begin(), first.end(), values.begin());
        auto embedding = platform::MultiArray::make({3, 256}, platform::MultiArrayDataType::float32);
        platform::writeFloats(*embedding, values);
        return platform::BuiltInModel::Outputs{{"embedding", embedding}};
    };
    platform::registerBuiltInModel(name_, std::move(model));
    platform::writeBuiltInModelBundle(transcription::VoiceModel::modelURL(modelsBase), name_);
}

// The bundle on disk stays behind; whoever owns modelsBase removes it.
SpectrumVoiceModel::~SpectrumVoiceModel() { platform::unregisterBuiltInModel(name_); }

int SpectrumVoiceModel::calls() const { return *calls_; }

CapturedLog::CapturedLog() : sink_(std::make_shared<platform::MemoryLogSink>()) {
    previous_ = platform::replaceSystemLogSink(sink_);
}

// Nested captures must end in reverse order. Ending the outer one first would cut off the inner,
// which would then reinstall the outer's sink.
CapturedLog::~CapturedLog() { platform::replaceSystemLogSink(previous_); }

std::vector<std::string> CapturedLog::voiceMessages() const {
    std::vector<std::string> messages;
    for (const auto& record : sink_->records()) {
        if (record.subsystem == "app.quillbay" && record.category == "voice") messages.push_back(record.message);
    }
    return messages;
}

// Matches a whole message exactly, not a part of one, and sees only what voiceMessages lets
// through.
bool CapturedLog::contains(const std::string& message) const {
    const auto messages = voiceMessages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// A missing folder and an empty one both give an empty map. Directories are not recorded, so an
// added empty folder leaves two snapshots equal.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = testsupport::readFile(entry.path());
    }
    return files;
}

void VoiceServiceFixture::SetUp() {
    // Set before the service is built, so that it finds recognition on from the start.
    defaults->setBool("speakerRecognitionEnabled", true);
    service = std::make_unique<VoiceRecognitionService>(root, tarnwick::VoiceStore{voicesDir, std::nullopt}, defaults,
                                                        fingerprinter);
}

tarnwick::VoiceChange VoiceServiceFixture::saveFixedVoice(const std::string& noteID) {
    const tarnwick::Fingerprint print{std::vector<float>(256, 0.1f), 5, "mic"};
    // The key "mic:0" must agree in both maps, since it ties the fingerprint to speaker number 1.
    // The lambda refers to the local print, so it has to run before this function returns.
    return service->noteSaved(noteID, {{"mic:0", 1}}, [&] { return VoiceFingerprinter::Fingerprints{{"mic:0", print}}; });
}

std::vector<float> loudSpeech(double seconds, unsigned seed, double period, double loudSeconds) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0, 1);
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / 16000;
        // With period 4 and loudSeconds 1.5, t = 5 falls 1 s into its period and is loud, while t
        // = 6 falls 2 s in and is quiet.
        const bool loud = std::fmod(t, period) < loudSeconds;
        // Either branch draws one noise value per sample, so with the same seed a different period
        // or loudSeconds does not shift the noise.
        samples[i] = loud ? 8.0f * float(std::sin(2 * M_PI * 150 * t)) + 3.0f * noise(random) : 0.001f * noise(random);
    }
    return samples;
}

}  // namespace pipeline::testing
