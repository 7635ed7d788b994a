#pragma once
// The streaming recogniser that runs the offline TDT recogniser over a live audio stream
// in overlapping windows (left context, centre, right context), advancing one centre at a
// time: a window's text is confirmed or kept volatile, the tokens a new window decodes
// again are withdrawn, and every window publishes a transcription update and, to one
// subscriber, a token revision.
//
// One lock guards the state and is held across a window, so reset and finish act between
// windows. streamAudio only queues; finish and cancel wait for the recognition task
// without holding the lock.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio-buffer.hpp"
#include "platform/concurrency/channel.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/vocabulary-boosting-session.hpp"
#include "sonavel/asr/parakeet/sliding-window/sliding-window-config.hpp"
#include "sonavel/asr/parakeet/sliding-window/sliding-window-transcript.hpp"
#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/shared/audio-converter.hpp"

namespace sonavel {

class SlidingWindowAsrManager {
public:
    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config = {});
    // Stops and joins the recognition task.
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    // The token revisions of the current job, for one subscriber made before any audio;
    // later subscriptions end at once (multipleSubscribers, unavailableJob).
    platform::ChannelReceiver<SlidingWindowTokenUpdate> tokenUpdates();
    // A new stream of window updates; one read earlier receives nothing more.
    platform::ChannelReceiver<SlidingWindowTranscriptionUpdate> transcriptionUpdates();

    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource source() const;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting() const;
    void setVocabularyBoosting(std::shared_ptr<const VocabularyBoostingSession> session);
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     const std::optional<VocabularyRescorer::Config>& config,
                                     VocabularyBoostingSession::Thresholds thresholds);

    // The v3 set with the int8 encoder, downloaded when missing, then loaded.
    void loadModels(const std::optional<std::filesystem::path>& to, const DownloadProgressHandler& progressHandler = {},
                    const TransferContext& context = {});
    void loadModels(const AsrModels& models);

    // SlidingWindowAsrError invalidConfiguration, ASRError notInitialized.
    void startStreaming(AudioSource source = AudioSource::microphone);
    // Queues the buffer; never waits. Dropped after finish or cancel.
    void streamAudio(const platform::AudioBuffer& buffer);
    // Ends the input, waits for the tail to be decoded, and gives the final text. Throws
    // the last window error when every window failed.
    std::string finish();
    // Clears the text, tokens and buffer of the current job.
    void reset();
    void cleanup();
    void cancel();

    // The next revision of a job's lineage, the cursor moved on to it; throws
    // SlidingWindowTokenStreamError invalidLineage, leaving the cursor, for a revision that
    // does not follow from it.
    static SlidingWindowTokenRevision advanceCursor(SlidingWindowTokenCursor& cursor, const std::vector<TokenTiming>& tokens,
                                                    std::int64_t previous, std::int64_t retained, std::int64_t stable,
                                                    SampleRange window, SampleRange center);
    // The terminal update: every published token stable. Throws invalidLineage likewise.
    static SlidingWindowTokenUpdate finishCursor(SlidingWindowTokenCursor& cursor);

    // Frames of a window shifted to stream frames.
    static std::vector<int> applyGlobalFrameOffset(std::vector<int> frames, std::int64_t windowStartSample);

    // What the window processing has counted (for callers that watch a stream's health).
    std::int64_t processedChunks() const;
    std::int64_t failedWindowCount() const;
    // Samples buffered, and the stream index of the first of them.
    std::int64_t bufferedSamples() const;
    std::int64_t bufferStartIndex() const;

private:
    using Lock = std::unique_lock<std::mutex>;

    TdtDecoderState makeDecoderState() const;
    void beginStreamingJob();
    void recognitionTask(std::stop_token stop);
    void stopRecognitionTask(bool cancelTask);
    void appendSamplesAndProcess(std::span<const float> samples, const std::stop_token& stop);
    void flushRemaining(const std::stop_token& stop);
    void trim();
    void processWindow(std::vector<float> samples, std::int64_t windowStartSample, bool isLastChunk, const std::stop_token& stop);
    void processDecodedWindow(const std::vector<float>& samples, std::int64_t windowStartSample, AsrManager::ChunkResult chunk,
                              std::chrono::steady_clock::time_point started, std::size_t previousCount);
    void attemptErrorRecovery(const std::exception_ptr& error);
    void resetDecoderForRecovery();
    std::int64_t receivedTotal() const { return bufferStartIndex_ + std::int64_t(sampleBuffer_.size()); }
    bool isJapanese() const;

    // Token stream.
    void failTokenStream(std::exception_ptr error);
    void clearTokenSubscriber(const platform::Uuid& subscriber);
    void publishTokenUpdate(std::vector<TokenTiming> tokens, std::int64_t previous, std::int64_t retained, std::int64_t stable,
                            SampleRange window, SampleRange center, bool isConfirmed);

    // Termination handlers reach the recogniser only through this, which it empties when it goes.
    struct Anchor {
        std::mutex lock;
        SlidingWindowAsrManager* manager = nullptr;
        std::vector<std::uint64_t> endedUpdateGenerations;
        std::vector<platform::Uuid> endedTokenSubscribers;
    };
    // Forgets the output streams whose readers have gone or that have ended.
    void applyTerminations();

    AppLogger logger_;
    AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    std::optional<platform::ChannelSender<platform::AudioBuffer>> inputBuilder_;
    platform::ChannelReceiver<platform::AudioBuffer> inputSequence_;
    std::atomic<bool> hasAcceptedAudio_ = false;
    std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>();

    mutable std::mutex lock_;
    std::optional<platform::ChannelSender<SlidingWindowTranscriptionUpdate>> updateContinuation_;
    std::uint64_t updateGeneration_ = 0;
    std::optional<platform::ChannelSender<SlidingWindowTokenUpdate>> tokenContinuation_;
    std::optional<platform::Uuid> tokenSubscriberID_;
    SlidingWindowTokenCursor tokenCursor_;
    std::int64_t publishedStableTokenCount_ = 0;
    bool tokenSubscriptionClosed_ = false;
    bool hasStartedStreaming_ = false;
    std::shared_ptr<AsrManager> asrManager_;
    std::optional<std::jthread> recognizerTask_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::int64_t segmentIndex_ = 0;
    std::int64_t lastProcessedFrame_ = 0;
    std::vector<int> accumulatedTokens_;
    std::vector<int> accumulatedTokenTimestamps_;
    std::size_t lastWindowTokenStart_ = 0;
    std::vector<float> sampleBuffer_;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    SlidingWindowTranscript transcript_;
    std::optional<std::chrono::system_clock::time_point> startTime_;
    std::int64_t processedChunks_ = 0;
    std::int64_t failedWindowCount_ = 0;
    std::optional<SlidingWindowAsrError> lastWindowError_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
};

}  // namespace sonavel
