/*
 * Forwards each LaneAnalyzer call to the pipeline analyzer it owns, converting just the stop token
 * and the results of prepare and finish. It adds no lock or state of its own, so thread safety and
 * call order rest on the wrapped analyzer.
 */
#include "quillbay/recording/model/lane-analysis.hpp"

#include "pipeline/channel-analyzer.hpp"

namespace quillbay {

namespace {

class PipelineAnalyzer final : public LaneAnalyzer {
public:
    explicit PipelineAnalyzer(std::unique_ptr<pipeline::ChannelAnalyzer> analyzer) : analyzer_(std::move(analyzer)) {}

    std::vector<std::string> prepare(std::stop_token stop,
                                     const std::function<void(const std::string&)>& transcriberProblem) override {
        return analyzer_->prepare(platform::CancellationToken(std::move(stop)), transcriberProblem).problems;
    }
    void ingest(std::vector<float> samples) override { analyzer_->ingest(std::move(samples)); }
    bool waitForUpdate(std::stop_token stop) override { return analyzer_->waitForUpdate(std::move(stop)); }
    std::vector<transcription::Segment> segments() override { return analyzer_->segments(); }
    std::vector<transcription::SpeakerTurn> turns() override { return analyzer_->turns(); }
    Final finish() override {
        auto final = analyzer_->finish();
        // Moves the two lists into the face's own Final, so that the recorder does not depend on
        // the pipeline's result type.
        return {std::move(final.segments), std::move(final.turns)};
    }
    double backlogSeconds() override { return analyzer_->backlogSeconds(); }

private:
    std::unique_ptr<pipeline::ChannelAnalyzer> analyzer_;
};

}  // namespace

std::unique_ptr<LaneAnalyzer> pipelineLaneAnalyzer(std::unique_ptr<pipeline::ChannelAnalyzer> analyzer) {
    // Ownership passes to the wrapper; the analyzer must not be null, since the methods
    // dereference it unchecked.
    return std::make_unique<PipelineAnalyzer>(std::move(analyzer));
}

}  // namespace quillbay
