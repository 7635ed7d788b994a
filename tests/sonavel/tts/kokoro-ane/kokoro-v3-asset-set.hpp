#pragma once
// A synthetic English or Japanese version 3 repository served from memory: the scripted stage
// models as base packages (two as compiled bundles), Albert buckets of 32 and 64 tokens, the
// vocabulary of the test symbols (English: the pinned 1,416-byte one) and the default voice,
// with the manifest and vocabulary digests set for as long as the set lives. Stores made with its remote load a
// version 3 pipeline without a fast decoder (aneTailCpu routing). Shared by tests and benchmarks.

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "platform/http/http-client.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-synthesis-result.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-assets.hpp"
#include "pipeline/kokoro-ane-stage-models.hpp"

namespace sonavel::testing_kokoro {

class V3AssetSet {
public:
    // prefix names the registered models; scratch is a folder the set may write into.
    // compiledBundles: for stages the repository keeps compiled, bundles whose files are
    // served in place of the scripted stage's.
    V3AssetSet(const std::string& prefix, StageScript& script, const std::filesystem::path& scratch,
               KokoroAneVariant variant = KokoroAneVariant::english, const std::map<KokoroAneStage, std::filesystem::path>& compiledBundles = {});
    ~V3AssetSet();
    V3AssetSet(const V3AssetSet&) = delete;
    V3AssetSet& operator=(const V3AssetSet&) = delete;

    KokoroAneV3Assets::Remote remote();
    // Writes every file under the hub's folder of the repository, for the live remote.
    void publish(const std::filesystem::path& repositoryFolder) const;
    int requests() const { return requests_; }

private:
    void put(std::string_view revision, const std::string& path, std::string bytes);

    std::map<std::string, std::string> files_;  // "<revision>/<path>"
    std::map<std::string, std::string> pages_;  // listing pages by URL
    std::atomic<int> requests_ = 0;
    KokoroAneVariant variant_;
};

// The symbols of the test vocabulary, id = position + 1.
const std::vector<std::string>& vocabularySymbols();
// vocab.json of those symbols, padded to `bytes` when given.
std::string vocabularyJson(std::size_t bytes = 0);
// A voice pack whose row r holds r / 1000 + column / 1e6 in every value.
std::string voicePackBytes();

}  // namespace sonavel::testing_kokoro
