/*
 * Builds the named diarizer configurations and looks them up by string. A preset sets only the
 * window, FIFO and cache lengths, the model file and the split flag; the other fields keep the
 * defaults of the struct. The lookup strips an "-int8" suffix first, then tries the monolithic
 * presets and last the split ones.
 */
#include "sonavel/diarizer/nemotron3/nemotron3-config.hpp"

#include <array>

namespace sonavel {

Nemotron3Config::Nemotron3Config(int chunkLen, int chunkLeftContext, int chunkRightContext, int fifoLen, int spkcacheLen,
                                 int spkcacheUpdatePeriod, std::string modelFileName, bool splitGraph)
    : chunkLen(chunkLen),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(spkcacheLen),
      spkcacheUpdatePeriod(spkcacheUpdatePeriod),
      modelFileName(std::move(modelFileName)),
      splitGraph(splitGraph) {}

// The numbers are positional: core, left context, right context, FIFO, speaker cache and update
// period, in encoder frames of 80 ms. Here a chunk is 340 × 0.08 = 27.2 s and the latency (340 +
// 40) × 0.08 = 30.4 s.
Nemotron3Config Nemotron3Config::offline() { return {340, 0, 40, 40, 264, 300, "Nemotron3Diarizer_offline.mlmodelc"}; }
Nemotron3Config Nemotron3Config::low() { return {9, 0, 4, 264, 264, 222, "Nemotron3Diarizer_low.mlmodelc"}; }
Nemotron3Config Nemotron3Config::veryLow() { return {6, 0, 2, 264, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc"}; }
Nemotron3Config Nemotron3Config::ultraLow() { return {3, 0, 1, 264, 264, 222, "Nemotron3Diarizer_ultra.mlmodelc"}; }
// Same chunk window as low, but the shorter FIFO cuts the packed input from 264 + 264 + 13 = 541
// rows to 264 + 40 + 13 = 317.
Nemotron3Config Nemotron3Config::fast() { return {9, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast.mlmodelc"}; }
Nemotron3Config Nemotron3Config::efficient() { return {48, 0, 4, 264, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc"}; }
Nemotron3Config Nemotron3Config::fast24() { return {24, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast24.mlmodelc"}; }
Nemotron3Config Nemotron3Config::fast32() { return {32, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast32.mlmodelc"}; }
Nemotron3Config Nemotron3Config::fast128() { return {128, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast128.mlmodelc"}; }

std::optional<Nemotron3Config> Nemotron3Config::preset(std::string_view name) {
    static constexpr std::string_view int8Suffix = "-int8";
    if (name.ends_with(int8Suffix)) {
        // Resolves the base name by recursion, so "fast-int8" keeps the geometry of "fast" and
        // only its file changes, to "Nemotron3Diarizer_fast_int8.mlmodelc". An unknown base falls
        // through to the tables and ends as none.
        if (auto base = preset(name.substr(0, name.size() - int8Suffix.size()))) {
            static constexpr std::string_view compiled = ".mlmodelc";
            std::string& file = base->modelFileName;
            // The step of 14 is the length of "_int8.mlmodelc". The replacement itself contains
            // the searched text, so resuming at its start would match it again and never finish.
            for (auto at = file.find(compiled); at != std::string::npos; at = file.find(compiled, at + 14)) {
                file.replace(at, compiled.size(), "_int8.mlmodelc");
            }
            return base;
        }
    }
    using Make = Nemotron3Config (*)();
    // Holds functions rather than configurations, so only the matching preset is built.
    static constexpr std::array<std::pair<std::string_view, Make>, 9> presets{{
        {"offline", offline},
        {"low", low},
        {"verylow", veryLow},
        {"ultra", ultraLow},
        {"fast", fast},
        {"fast24", fast24},
        {"fast32", fast32},
        {"fast128", fast128},
        {"efficient", efficient},
    }};
    for (const auto& [presetName, make] : presets) {
        if (name == presetName) return make();
    }
    struct Split {
        std::string_view name;
        int chunkLen;
        std::string_view file;
    };
    static constexpr std::array<Split, 6> splits{{
        {"fast32-split", 32, "Nemotron3Diarizer_s32_split.mlmodelc"},
        {"fast32-split-w8a8", 32, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc"},
        {"c128-split", 128, "Nemotron3Diarizer_c128_split.mlmodelc"},
        {"c128-split-w8a8", 128, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc"},
        {"c192-split", 192, "Nemotron3Diarizer_c192_split.mlmodelc"},
        {"c256-split", 256, "Nemotron3Diarizer_c256_split.mlmodelc"},
    }};
    for (const auto& split : splits) {
        // Split variants differ in chunk length and file alone and share the context, FIFO and
        // cache sizes of fast; the final true also switches hubSubdirectory to "split".
        if (name == split.name) return Nemotron3Config(split.chunkLen, 0, 4, 40, 264, 40, std::string(split.file), true);
    }
    return std::nullopt;
}

}  // namespace sonavel
