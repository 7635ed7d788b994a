#pragma once
// A Kokoro cache the tests fill: the scripted stage models of a language's repository folder,
// its vocabulary and default voice, the English lexicon and a scripted English neural G2P, all
// below the hub fixture's models folder, with the loopback hub for whatever is fetched.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../../shared/download/hub-fixture.hpp"
#include "kokoro-v3-asset-set.hpp"
#include "pipeline/kokoro-ane-stage-models.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-constants.hpp"

namespace sonavel::testing_kokoro {

class KokoroEngineFixture : public sonavel::testing::HubFixture {
protected:
    // The repository folder of the variant below root (the models folder; hubRoot / "Corvanta"
    // for the hub's copy), filled; prefix names the registered stage models.
    std::filesystem::path fillLegacy(KokoroAneVariant variant, const std::string& prefix, std::optional<std::filesystem::path> root = std::nullopt);
    // models/kokoro: "us_lexicon_cache.json" with the words given, and a G2P that spells every
    // word it is asked for letter by letter (the letters are their own phonemes).
    void fillEnglishFrontEnd(const std::string& lexiconJson, const std::string& prefix);
    std::atomic<int>& g2pRuns() { return g2pRuns_; }

    StageScript script;

private:
    std::atomic<int> g2pRuns_ = 0;
};

}  // namespace sonavel::testing_kokoro
