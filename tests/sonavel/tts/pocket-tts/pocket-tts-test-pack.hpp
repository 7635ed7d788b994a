#pragma once
// A synthetic PocketTTS language pack as the hub serves it: every model bundle of every
// placement and precision (the scripted models, registered under names of their own), the
// constants with an spm_train tokenizer, a built-in voice, and what a pack download must
// leave behind (a "constants" folder, a model source package, ".DS_Store", "verify.wav").

#include <filesystem>
#include <string>
#include <vector>

#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"

namespace sonavel::testing {

// The production geometry of the language with 2 heads of 4 values.
PocketTtsCacheGeometry packGeometry(PocketTtsLanguage language);

class SyntheticPocketPack {
public:
    // Registers the models; writes nothing yet.
    SyntheticPocketPack();
    ~SyntheticPocketPack();
    SyntheticPocketPack(const SyntheticPocketPack&) = delete;
    SyntheticPocketPack& operator=(const SyntheticPocketPack&) = delete;

    // Writes the pack of the language below repository (the repository's root folder), with
    // the root's shared encoder and reprojection table. packEncoder adds the pack's own encoder.
    void write(const std::filesystem::path& repository, PocketTtsLanguage language, bool packEncoder = false) const;

    // The built-in voice "alba": a snapshot of 4 positions in every layer, offset 4.
    static constexpr std::int64_t voicePositions = 4;

    std::vector<std::string> registeredModels() const { return names_; }

private:
    std::vector<std::string> names_;
    std::string prefix_;
};

// A safetensors voice of the geometry's layers, each [2, 1, positions, heads, headDim].
std::string voiceSafetensors(const PocketTtsCacheGeometry& geometry, std::int64_t positions, float seed);

}  // namespace sonavel::testing
