/*
 * Supplies the constant id sets, the chat prompts, the split of long audio and the free-disk
 * reading. The functions work independently and keep nothing between calls except constant tables
 * built on first use. The split returns views into the caller's samples, not copies, so that
 * buffer must outlive the slices.
 */
#include "sonavel/asr/lfm3audio/lfm3audio-config.hpp"

#include <sys/statvfs.h>

#include <filesystem>
#include <limits>

#include "platform/folders/folders.hpp"

namespace sonavel {

std::string_view rawValue(LFM3AudioBackend backend) { return backend == LFM3AudioBackend::coreML ? "coreml" : "coreai"; }

std::optional<LFM3AudioBackend> lfm3AudioBackendFromRawValue(std::string_view raw) {
    if (raw == "coreml") return LFM3AudioBackend::coreML;
    if (raw == "coreai") return LFM3AudioBackend::coreAI;
    return std::nullopt;
}

namespace LFM3AudioConfig {

const std::set<std::int32_t>& Token::placeholders() {
    static const std::set<std::int32_t> ids{125031, 125032};
    return ids;
}

// 125014 is also chunkEnd, so the id that closes a live chunk ends offline text too.
const std::set<std::int32_t>& Token::eos() {
    static const std::set<std::int32_t> ids{124900, 125014};
    return ids;
}

const std::set<int>& deferredPrefillRows() {
    static const std::set<int> rows{13, 16};
    return rows;
}

const std::vector<int>& offlineEncoderTokens() {
    static const std::vector<int> tokens{96, 375};
    return tokens;
}

Prompt asrPrompt(const std::optional<std::string>& language) {
    const std::string system = language ? "Perform ASR in " + *language + "." : "Perform ASR.";
    return {"<|startoftext|><|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\n",
            "<|im_end|>\n<|im_start|>assistant\n"};
}

std::string ttsPrompt(std::string_view text, std::string_view language, std::string_view voice) {
    std::string prompt = "<|startoftext|><|im_start|>system\nPerform TTS in ";
    prompt += language;
    prompt += " using a ";
    prompt += voice;
    prompt += " voice.<|im_end|>\n<|im_start|>user\n";
    prompt += text;
    prompt += "<|im_end|>\n<|im_start|>assistant\n<|audio_start|>";
    return prompt;
}

// Each round slides a window of W samples over the last S before start + M. At 16000 Hz with
// maxSegment 30 and search 5, the first search spans samples 400000 to 480000 with W at 320; a
// quietest window at 440000 puts the cut at 440160, where the next slice starts.
std::vector<std::span<const float>> splitLongAudio(std::span<const float> samples, double maxSegment, double singlePass,
                                                   double search, int sampleRate) {
    const std::size_t n = samples.size();
    const double rate = sampleRate;
    const auto P = static_cast<std::size_t>(singlePass * rate);
    const auto M = static_cast<std::size_t>(maxSegment * rate);
    const auto S = static_cast<std::size_t>(search * rate);
    const auto W = static_cast<std::size_t>(rate * 0.02);
    // Audio longer than maxSegment stays whole if it fits singlePass; empty input gives one empty
    // slice.
    if (n <= P || n <= M) return {samples};

    std::vector<std::span<const float>> slices;
    const auto square = [&](std::size_t i) { return double(samples[i] * samples[i]); };
    std::size_t start = 0;
    do {
        const std::size_t latest = start + M;
        // The sizes are unsigned, so a search longer than maxSegment would wrap here in the first
        // round.
        const std::size_t first = latest - S;
        double energy = 0;
        for (std::size_t i = first; i < first + W; ++i) energy += square(i);
        double lowest = energy;
        std::size_t best = first;
        for (std::size_t s = first + 1; s + W <= latest; ++s) {
            // Adds the entering sample and drops the leaving one instead of summing W squares
            // again; the strict comparison below keeps the earliest of equally quiet windows.
            energy += square(s + W - 1) - square(s - 1);
            if (energy < lowest) {
                lowest = energy;
                best = s;
            }
        }
        const std::size_t cut = best + W / 2;
        slices.push_back(samples.subspan(start, cut - start));
        start = cut;
    } while (n - start > M);
    slices.push_back(samples.subspan(start));
    return slices;
}

std::optional<std::int64_t> freeDiskBytes() {
    // A caches folder not made yet lives on the volume of its nearest existing parent.
    std::filesystem::path folder = platform::cachesFolder();
    std::error_code error;
    // An error from exists counts as not found, and the climb ends at the root, which is its own
    // parent.
    while (!std::filesystem::exists(folder, error) && folder.has_parent_path() && folder.parent_path() != folder) {
        folder = folder.parent_path();
    }
    struct statvfs volume{};
    if (::statvfs(folder.c_str(), &volume) != 0) return std::nullopt;
    const unsigned long long bytes = static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize;
    if (bytes > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(bytes);
}

}  // namespace LFM3AudioConfig
}  // namespace sonavel
