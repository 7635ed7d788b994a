#include "sonavel/diarizer/lseend/lseend-feature-provider.hpp"

#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "lseend-test-model.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

TEST(StreamingChunkQueueTest, ChunksOverlapByTheirContext) {
    // The small model's audio queue: chunks of 8000 samples read as 8176, 128 leading zeros.
    StreamingChunkQueue audio(8000, 128, 48, 1);
    EXPECT_EQ(audio.paddedChunkFloats(), 8176);
    EXPECT_EQ(audio.unreadFloats(), 128);
    std::vector<float> ramp(20000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i + 1);
    audio.append(std::span(ramp).first(8047));
    EXPECT_FALSE(audio.hasChunk());
    EXPECT_FALSE(audio.popNextChunk());
    audio.append(std::span(ramp).subspan(8047));
    EXPECT_EQ(audio.readyChunks(), 2);  // 20128 unread: two chunks and the context
    const auto first = audio.popNextChunk();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 8176u);
    EXPECT_EQ((*first)[127], 0.0f);
    EXPECT_EQ((*first)[128], 1.0f);
    EXPECT_EQ(first->back(), 8048.0f);
    const auto second = audio.popAllChunks();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), 8176u);  // one chunk is left after the first
    EXPECT_EQ(second->front(), 7873.0f);  // 176 floats of overlap with the first
    EXPECT_EQ(audio.readyChunks(), 0);
    audio.reset();
    EXPECT_EQ(audio.unreadFloats(), 128);

    // The mel queue's right context is negative (7 - 10 + 1): blocks of 105 frames advance by 100.
    StreamingChunkQueue mel(100, 7, -2, 23);
    EXPECT_EQ(mel.paddedChunkFloats(), 105 * 23);
    EXPECT_EQ(mel.chunkFloats(), 100 * 23);
}

struct Emitted {
    std::vector<float> features;
    std::vector<float> mask;
    std::int64_t warmup;
};

std::vector<Emitted> drain(LSEENDFeatureProvider& provider) {
    std::vector<Emitted> blocks;
    while (auto* input = provider.emitNextChunk()) {
        blocks.push_back({platform::readFloats(*input->melFeatures()), platform::readFloats(*input->decoderMask()),
                          input->warmupFrames()});
    }
    return blocks;
}

TEST(LSEENDFeatureProviderTest, GeometryOfTheSmallModel) {
    LSEENDFeatureProvider provider(testing::smallMetadata());
    EXPECT_EQ(provider.flushSampleCount(), 2288);
    EXPECT_EQ(provider.decoderMaskPattern(), (std::vector<float>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    const auto audio = testing::toneTurns({{1, 0.0, 3.0}}, 3.0);
    provider.enqueueAudio(std::span(audio).first(8047), std::nullopt, true);  // 8175 unread with the zeros
    EXPECT_EQ(provider.emitNextChunk(), nullptr);
    provider.enqueueAudio({}, 16000.0, true);  // nothing to resample, nothing changes
    EXPECT_EQ(provider.emitNextChunk(), nullptr);
    provider.enqueueAudio(std::span(audio).subspan(8047), std::nullopt, true);
    const auto blocks = drain(provider);
    ASSERT_EQ(blocks.size(), 2u);  // 24128 unread samples: three audio chunks; two blocks of them
    EXPECT_EQ(blocks[0].mask, (std::vector<float>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(blocks[0].warmup, 2);
    EXPECT_EQ(blocks[1].mask, std::vector<float>(10, 1.0f));
    EXPECT_EQ(blocks[1].warmup, 0);
    // The first block is led by the seven zero frames of the left context; the first real
    // frame is the first of the running mean, so it normalises to zero in every band.
    for (std::size_t i = 0; i < 8 * 23; ++i) EXPECT_EQ(blocks[0].features[i], 0.0f) << i;
    EXPECT_NE(blocks[0].features[9 * 23 + 5], 0.0f);

    provider.drainRightContextWithSilence(false);
    LSEENDFeatureProvider other(testing::smallMetadata());
    other.enqueueAudio(audio, std::nullopt, false);
    other.drainRightContextWithSilence(true);
    EXPECT_EQ(other.readyChunks(), 4);  // 26416 samples round up to four audio chunks

    // Samples at 16 kHz for an 8 kHz model are resampled when their rate is given.
    LSEENDFeatureProvider resampled(testing::smallMetadata());
    const auto fast = testing::toneTurns({{1, 0.0, 3.0}}, 3.0, 16000);
    resampled.enqueueAudio(fast, 16000.0, true);
    EXPECT_EQ(drain(resampled).size(), 2u);
}

// The blocks, from audio in random pieces, against numpy: a periodic Hann window centred in
// 256-sample frames every 80 samples from 128 samples before the stream, power spectra, a
// Slaney mel bank, the clamped base-10 logarithm, the running mean, seven zero frames of left
// context, blocks of 105 frames every 100, and the mask slices.
TEST(LSEENDFeatureProviderTest, BlocksMatchAnIndependentFrontEnd) {
    std::mt19937 random(110);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    auto audio = testing::toneTurns({{0, 0.2, 1.5}, {2, 1.1, 2.9}, {3, 3.0, 4.4}}, 4.6);
    for (auto& sample : audio) sample += noise(random);

    LSEENDFeatureProvider provider(testing::smallMetadata());
    std::vector<Emitted> blocks;
    std::size_t at = 0;
    while (at < audio.size()) {
        const std::size_t count = std::min<std::size_t>(1 + random() % 3000, audio.size() - at);
        provider.enqueueAudio(std::span(audio).subspan(at, count), std::nullopt, random() % 2 == 0);
        at += count;
        for (auto& block : drain(provider)) blocks.push_back(std::move(block));
    }
    provider.drainRightContextWithSilence(true);
    for (auto& block : drain(provider)) blocks.push_back(std::move(block));
    ASSERT_EQ(blocks.size(), 5u);

    std::ostringstream input;
    input.precision(9);
    input << audio.size() << " " << blocks.size();
    for (float s : audio) input << " " << s;
    const char* oracle = R"PY(
import sys
import numpy as np
v = sys.stdin.read().split()
n, count = int(v[0]), int(v[1])
audio = np.array(v[2:2 + n], dtype=np.float64)
sr, hop, win, nfft, mels, ctx, sub, chunk, delay = 8000, 80, 200, 256, 23, 7, 10, 10, 2
def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    lin = f / (200.0 / 3)
    return np.where(f >= 1000, 15.0 + np.log(np.maximum(f, 1e-10) / 1000) / (np.log(6.4) / 27), lin)
def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m >= 15.0, 1000 * np.exp((np.log(6.4) / 27) * (m - 15.0)), m * 200.0 / 3)
freqs = np.linspace(0, sr / 2, nfft // 2 + 1)
edges = mel_to_hz(np.linspace(hz_to_mel(0), hz_to_mel(sr / 2), mels + 2))
ramps = edges[:, None] - freqs[None, :]
fdiff = np.diff(edges)
bank = np.maximum(0, np.minimum(-ramps[:-2] / fdiff[:-1, None], ramps[2:] / fdiff[1:, None]))
bank *= (2.0 / (edges[2:] - edges[:-2]))[:, None]
flush = hop * (ctx + delay * sub) + nfft // 2
stream = np.concatenate([np.zeros(nfft // 2), audio, np.zeros(flush)])
advance = sub * chunk * hop
context = nfft - hop
extra = (len(stream) - context) % advance
if extra:
    stream = np.concatenate([stream, np.zeros(advance - extra)])
frames = (len(stream) - context) // advance * sub * chunk
window = np.zeros(nfft)
off = (nfft - win) // 2
window[off:off + win] = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(win) / win)
logmel = np.empty((frames, mels))
for t in range(frames):
    spectrum = np.abs(np.fft.rfft(stream[t * hop:t * hop + nfft] * window)) ** 2
    logmel[t] = np.log10(np.maximum(bank @ spectrum, 1e-10))
normalised = logmel - np.cumsum(logmel, axis=0) / np.arange(1, frames + 1)[:, None]
queue = np.concatenate([np.zeros((ctx, mels)), normalised])
pattern = np.array([0.0] * delay + [1.0] * chunk)
mask_end = 0
for k in range(count):
    block = queue[k * sub * chunk:k * sub * chunk + (chunk - 1) * sub + 2 * ctx + 1]
    mask_end = min(len(pattern), mask_end + chunk)
    mask = pattern[mask_end - chunk:mask_end]
    warmup = min(chunk, len(pattern) - mask_end)
    print(len(block), warmup, " ".join(repr(float(x)) for x in mask), " ".join(repr(float(x)) for x in block.ravel()))
)PY";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", oracle}, input.str());
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream output(result.output);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        SCOPED_TRACE(k);
        std::size_t frames = 0;
        std::int64_t warmup = 0;
        ASSERT_TRUE(output >> frames >> warmup);
        ASSERT_EQ(frames, 105u);
        EXPECT_EQ(blocks[k].warmup, warmup);
        for (std::size_t i = 0; i < 10; ++i) {
            float mask = 0;
            output >> mask;
            EXPECT_EQ(blocks[k].mask[i], mask);
        }
        for (std::size_t i = 0; i < 105 * 23; ++i) {
            float expected = 0;
            output >> expected;
            ASSERT_NEAR(blocks[k].features[i], expected, 2e-3) << "frame " << i / 23 << " band " << i % 23;
        }
    }
}

TEST(LSEENDFeatureProviderTest, RollbackReproducesTheBlocks) {
    const auto audio = testing::toneTurns({{0, 0.0, 1.0}, {3, 1.0, 2.5}}, 2.5);
    LSEENDFeatureProvider provider(testing::smallMetadata());
    provider.enqueueAudio(std::span(audio).first(9000), std::nullopt, true);
    ASSERT_EQ(drain(provider).size(), 1u);
    const auto snapshot = provider.takeSnapshot();
    provider.enqueueAudio(std::span(audio).subspan(9000), std::nullopt, true);
    const auto later = drain(provider);
    ASSERT_FALSE(later.empty());
    for (bool keepingState : {false, true}) {
        SCOPED_TRACE(keepingState);
        provider.rollback(snapshot, keepingState);
        provider.enqueueAudio(std::span(audio).subspan(9000), std::nullopt, true);
        const auto again = drain(provider);
        ASSERT_EQ(again.size(), later.size());
        for (std::size_t k = 0; k < later.size(); ++k) {
            EXPECT_EQ(again[k].features, later[k].features);
            EXPECT_EQ(again[k].mask, later[k].mask);
        }
    }

    // reset() is a new stream: the first block carries the warm-up again.
    provider.reset();
    provider.enqueueAudio(audio, std::nullopt, true);
    const auto fresh = drain(provider);
    LSEENDFeatureProvider brandNew(testing::smallMetadata());
    brandNew.enqueueAudio(audio, std::nullopt, true);
    const auto expected = drain(brandNew);
    ASSERT_EQ(fresh.size(), expected.size());
    EXPECT_EQ(fresh[0].warmup, 2);
    for (std::size_t k = 0; k < fresh.size(); ++k) EXPECT_EQ(fresh[k].features, expected[k].features);
}

}  // namespace
}  // namespace sonavel
