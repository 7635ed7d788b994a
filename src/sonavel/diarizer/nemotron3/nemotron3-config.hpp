#pragma once
// Geometry of the streaming end-to-end diarizer: model widths, chunk windows, the sizes of
// the FIFO and speaker cache carried between chunks, the constants of cache compression
// and the compiled model it names. Three grids count its lengths: mel frames (10 ms),
// encoder frames (subsamplingFactor mel frames, 80 ms) and output frames (an encoder frame
// divided by upsampleFactor, 10 ms again). Chunk, context, FIFO and cache lengths are
// encoder frames.

#include <optional>
#include <string>
#include <string_view>

namespace sonavel {

struct Nemotron3Config {
    int numSpeakers = 8;  // speaker slots; width of every prediction row
    int preEncoderDims = 512;  // floats in one embedding frame
    int subsamplingFactor = 8;  // mel frames per encoder frame
    int melFeatures = 128;  // mel bands per feature frame
    int sampleRate = 16000;  // Hz of the input audio
    int upsampleFactor = 8;  // output frames per encoder frame
    int chunkLen = 0;  // encoder frames of new audio in one chunk (its core)
    int chunkLeftContext = 0;  // encoder frames of already-seen audio before the core
    int chunkRightContext = 0;  // encoder frames of look-ahead after the core
    int fifoLen = 0;  // FIFO capacity, encoder frames
    int spkcacheLen = 0;  // speaker-cache capacity, encoder frames
    int spkcacheUpdatePeriod = 0;  // fewest frames moved from an overflowing FIFO to the cache
    float silenceThreshold = 0.2f;  // carried; nothing of the diarizer reads it
    float predScoreThreshold = 0.25f;  // floor of a probability and its complement before the log in cache scores
    float scoresBoostLatest = 0.05f;  // bonus of the newest frames when the cache is compressed
    float strongBoostRate = 0.75f;  // multiple of the per-speaker quota that gets the strong boost
    float weakBoostRate = 1.5f;  // multiple of the per-speaker quota that gets the weak boost
    float minPosScoresRate = 0.5f;  // multiple of the quota of positive frames after which weak frames drop
    int spkcacheSilFramesPerSpk = 1;  // silence frames reserved per speaker in a compressed cache
    int maxIndex = 99999;  // placeholder of an unfilled slot during cache selection
    bool debugMode = false;  // carried; nothing of the diarizer reads it
    std::string modelFileName;  // compiled bundle, such as "Nemotron3Diarizer_fast.mlmodelc"
    bool splitGraph = false;  // two-stage inference; the files sit in the hub folder "split"

    Nemotron3Config(int chunkLen, int chunkLeftContext, int chunkRightContext, int fifoLen, int spkcacheLen,
                    int spkcacheUpdatePeriod, std::string modelFileName, bool splitGraph = false);

    static Nemotron3Config offline();
    static Nemotron3Config low();
    static Nemotron3Config veryLow();
    static Nemotron3Config ultraLow();
    static Nemotron3Config fast();  // the application's preset: 0.72 s chunks, 1.04 s latency
    static Nemotron3Config efficient();
    static Nemotron3Config fast24();
    static Nemotron3Config fast32();
    static Nemotron3Config fast128();

    // "offline", "low", "verylow", "ultra", "fast", "fast24", "fast32", "fast128", "efficient",
    // the split names, each optionally followed by "-int8" for the quantised bundle; exact
    // and case-sensitive. None for any other name.
    static std::optional<Nemotron3Config> preset(std::string_view name);

    int chunkEncFrames() const { return chunkLeftContext + chunkLen + chunkRightContext; }
    int chunkMelFrames() const { return chunkEncFrames() * subsamplingFactor; }
    int packedFrames() const { return spkcacheLen + fifoLen + chunkEncFrames(); }  // rows of the model's packed input
    std::string_view hubSubdirectory() const { return splitGraph ? "split" : "monolithic/v2"; }
    static constexpr float outputFrameSeconds = 0.01f;
    double chunkSeconds() const { return chunkLen * subsamplingFactor * 0.01; }
    double latencySeconds() const { return (chunkLen + chunkRightContext) * subsamplingFactor * 0.01; }

    bool operator==(const Nemotron3Config&) const = default;
};

}  // namespace sonavel
