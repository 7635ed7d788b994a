/*
 * Fits the pipeline's transcriber and voice activity to the two interfaces the controller works
 * with, by plain forwarding to an engine object that each live() call creates anew.
 */
#include "quillbay/dictation/model/dictation-engines.hpp"

namespace quillbay::dictation {
namespace {

class LiveRecogniser final : public DictationRecogniser {
public:
    bool prepare() override {
        // A failed load can show only as an exception, which passes through here; the controller's
        // preparing job catches it and shows its text.
        transcriber_.load();
        return true;
    }
    void ingest(std::span<const float> samples) override { transcriber_.ingest(samples); }
    pipeline::DictationTranscriber::Finished finish() override { return transcriber_.finish(); }
    std::string runningText() const override { return transcriber_.runningText(); }
    std::optional<double> lastWordEnd() const override { return transcriber_.lastWordEnd(); }
    std::vector<float> samples() const override { return transcriber_.samples(); }

private:
    pipeline::DictationTranscriber transcriber_;
};

class LiveVoiceDetector final : public DictationVoiceDetector {
public:
    LiveVoiceDetector(float enter, float stay) : activity_(enter, stay) {}
    // Returning false does not end a run: the controller then skips ingest() and goes without
    // voice decisions.
    bool prepare() override { return activity_.prepare(); }
    std::vector<pipeline::DictationVoiceActivity::Decision> ingest(std::span<const float> samples) override {
        return activity_.ingest(samples);
    }

private:
    pipeline::DictationVoiceActivity activity_;
};

}  // namespace

std::shared_ptr<DictationRecogniser> DictationRecogniser::live() { return std::make_shared<LiveRecogniser>(); }

std::shared_ptr<DictationVoiceDetector> DictationVoiceDetector::live(float enter, float stay) {
    return std::make_shared<LiveVoiceDetector>(enter, stay);
}

}  // namespace quillbay::dictation
