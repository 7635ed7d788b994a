// The manager's live transcription session: audio in pieces becomes mel frames as it
// arrives, chunks of 96 frames go through the live encoder, and each chunk's audio rows
// are fed after the text so far; the model ends each chunk's text with 125014, which
// leads the next chunk. Every 31 chunks the context starts again from the live prompt.

#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-manager.hpp"
#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

// At 8 frames per row this is the 12-token call that transcribeLiveChunk() asks of the encoder.
constexpr std::size_t chunkFrames = 96;
constexpr int contextChunks = 31;  // chunks between rebuilds of the context
constexpr std::size_t chunkLimit = 48, finalChunkLimit = 96;  // ids appended per chunk

// Ordinary chunks also bar 124900 and 124895, which endsFinalChunk() accepts as an end, so those
// two can stop only the final chunk.
const std::set<std::int32_t>& chunkSuppressed(bool isFinal) {
    static const std::set<std::int32_t> ordinary = [] {
        auto ids = LFM3AudioConfig::Token::placeholders();
        ids.insert({125012, 125015, 124900, 125016, 124895});
        return ids;
    }();
    return isFinal ? LFM3AudioConfig::Token::placeholders() : ordinary;
}

bool endsFinalChunk(std::int32_t token) { return token == 124900 || token == 124895 || token == 124899; }

}  // namespace

void LFM3AudioManager::startLiveTranscription() {
    std::uint64_t generation;
    {
        // One lock covers the check, the clearing of the encoder's caches and the new state, so
        // two starts cannot both succeed. The slower prepare() runs outside it.
        std::lock_guard guard(lock_);
        if (live_) throw LFM3AudioError::liveSessionActive();
        encoder_->resetState();
        live_.emplace(mel_);
        generation = ++liveGeneration_;
    }
    try {
        languageModel_->prepare(13);
    } catch (...) {
        std::lock_guard guard(lock_);
        // If the session was cancelled during prepare(), and perhaps another one started, the
        // generation has moved on and the newer state must stay.
        if (liveGeneration_ == generation) {
            live_.reset();
            ++liveGeneration_;
        }
        throw;
    }
}

void LFM3AudioManager::cancelLiveTranscription() {
    std::lock_guard guard(lock_);
    live_.reset();
    // The new generation makes an append still in progress throw away its copy instead of bringing
    // the session back.
    ++liveGeneration_;
}

// Shows the tokens of the last append that completed, not those of one still running. They are
// copied under the lock and decoded outside it.
std::string LFM3AudioManager::liveTranscript() const {
    std::vector<std::int32_t> tokens;
    {
        std::lock_guard guard(lock_);
        if (!live_) return "";
        tokens = live_->tokens;
    }
    return tokenizer_->decode(tokens, true);
}

// Holds the gate throughout but lock_ only briefly, working on a copy of the state, so a
// transcript or cancel call need not wait for the models.
std::string LFM3AudioManager::appendLiveAudio(std::span<const float> samples) {
    platform::OperationGate::Hold hold(gate_, {});
    std::optional<LiveState> copy;
    std::uint64_t generation;
    {
        std::lock_guard guard(lock_);
        if (!live_) throw LFM3AudioError::noLiveSession();
        copy = live_;
        generation = liveGeneration_;
    }
    LiveState& state = *copy;
    state.melBuffer.append(state.melStream.push(samples, false));
    // Frames short of a chunk stay in the buffer: 200 frames give two chunks and leave 8.
    while (state.melBuffer.frames >= chunkFrames) {
        const auto chunk = state.melBuffer.columns(0, chunkFrames);
        state.melBuffer = state.melBuffer.columns(chunkFrames, state.melBuffer.frames);
        transcribeLiveChunk(chunk, false, state);
    }
    {
        // A cancel (or a new session) while this append ran wins over its copy.
        std::lock_guard guard(lock_);
        if (live_ && liveGeneration_ == generation) live_ = state;
    }
    return tokenizer_->decode(state.tokens, true);
}

std::string LFM3AudioManager::finishLiveTranscription() {
    platform::OperationGate::Hold hold(gate_, {});
    std::optional<LiveState> taken;
    {
        std::lock_guard guard(lock_);
        if (!live_) throw LFM3AudioError::noLiveSession();
        taken = std::move(live_);
        live_.reset();
        ++liveGeneration_;
    }
    LiveState& state = *taken;
    state.melBuffer.append(state.melStream.push({}, true));
    // Strictly more than a chunk, unlike in appendLiveAudio(), so that a last full chunk goes out
    // as the final one: 192 frames make one ordinary chunk and one final chunk of 96.
    while (state.melBuffer.frames > chunkFrames) {
        const auto chunk = state.melBuffer.columns(0, chunkFrames);
        state.melBuffer = state.melBuffer.columns(chunkFrames, state.melBuffer.frames);
        transcribeLiveChunk(chunk, false, state);
    }
    // Runs even with no frames left, because the planner still needs its final push and a pending
    // chunk end may still have to be fed.
    transcribeLiveChunk(state.melBuffer, true, state);
    return platform::trimmingWhitespaceAndNewlines(tokenizer_->decode(state.tokens, true));
}

void LFM3AudioManager::transcribeLiveChunk(const LFM3AudioMelBuffer& mel, bool isFinal, LiveState& state) {
    std::vector<std::uint16_t> rows;
    // Comes before any early return, since the planner and the encoder's caches must see every
    // chunk in order.
    encoder_->run(state.planner.push(mel, isFinal), 12, rows);
    // chunks is read before it is raised, so the rebuilds fall before the 32nd chunk, the 63rd and
    // so on. The prompt replaces the pending chunk end, while state.tokens is kept and the
    // transcript runs on.
    if (state.fresh || (state.chunks >= 1 && state.chunks % contextChunks == 0)) {
        languageModel_->reset();
        state.pendingIds = livePrompt_;
        state.fresh = false;
    }
    ++state.chunks;
    // Without a whole row, an ordinary chunk leaves its pending ids for the next one; a final
    // chunk still goes on if there are ids to feed.
    if (rows.size() < LFM3AudioConfig::hiddenSize && (!isFinal || state.pendingIds.empty())) return;

    auto ids = std::exchange(state.pendingIds, {});
    // One placeholder per audio row: a pending chunk end and 12 rows make 13 ids.
    ids.insert(ids.end(), rows.size() / LFM3AudioConfig::hiddenSize, LFM3AudioConfig::audioPlaceholder);
    const auto want = LFM3AudioWant::nextToken(chunkSuppressed(isFinal));
    const std::size_t limit = isFinal ? finalChunkLimit : chunkLimit;
    std::int32_t token = languageModel_->feed(
        LFM3AudioRows::tokenIdsWithAudio(std::move(ids), std::move(rows), LFM3AudioConfig::audioPlaceholder), want).nextToken;
    for (std::size_t appended = 0; token != LFM3AudioConfig::chunkEnd;) {
        if (isFinal && endsFinalChunk(token)) return;
        state.tokens.push_back(token);
        // Each token is fed back before the limit is tested, so the model's context holds all the
        // text kept. At the limit the token just predicted is dropped.
        token = languageModel_->feed(LFM3AudioRows::tokenIds({token}), want).nextToken;
        if (++appended == limit) break;
    }
    // Queued also when the limit cut the chunk short, so the next chunk starts the same way in
    // both cases.
    if (!isFinal) state.pendingIds = {LFM3AudioConfig::chunkEnd};
}

}  // namespace sonavel
