#pragma once
// The Dadedid engine: English text, spoken with one of the version's voices, to 24 kHz mono
// samples. Text is split into sentences, each made phonemes by the English front end the
// Kokoro engine uses (American or British by the voice), the phonemes cut into chunks of at
// most 510 symbols; chunk i is spoken with the seed + i and the chunks are joined back to
// back. A cancelled token stops the call before the next chunk. Operations may be called from
// any thread; the manager's lock is never held across a load or a synthesis.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/dadedid/dadedid-model-store.hpp"
#include "sonavel/tts/g2p/g2p-model.hpp"
#include "sonavel/tts/kokoro-ane/g2p/english/kokoro-ane-english-phonemizer.hpp"
#include "sonavel/tts/shared/english-text-normalizer.hpp"
#include "sonavel/tts/shared/lexicon-asset-cache.hpp"

namespace sonavel {

class DadedidManager {
public:
    struct Effects {
        // The environment ("CI") and folders of the neural G2P; the folders also place the cache.
        G2PModelSettings g2p;
        EnglishTextNormalizer::Grammar englishGrammar;
        static Effects live();
    };

    static constexpr int sampleRate = DadedidConstants::sampleRate;

    // Makes the store (loading nothing) and takes the G2P model of the folder.
    DadedidManager(DadedidVersion version, DadedidVariant variant, std::optional<std::filesystem::path> directory,
                   platform::ComputeUnits computeUnits, Effects effects = Effects::live());

    DadedidVersion version() const { return version_; }
    std::span<const DadedidVoice> voices() const { return sonavel::voices(version_); }

    // The models, then (once) the front end's G2P and American lexicon; errors pass unchanged.
    void initialize();
    // Whether both models are loaded.
    bool isAvailable() const;
    // Unloads the models and drops the phonemizers; the front end stays ready.
    void cleanup();

    // Throws DadedidError::unsupportedVoice for a voice the version lacks, before anything else.
    std::vector<float> synthesizeText(std::string_view text, DadedidVoice voice, float speed, std::uint64_t noiseSeed,
                                      const platform::CancellationToken& cancellation = {});
    // The phonemes as given, without normalisation or replacements.
    std::vector<float> synthesizePhonemes(std::string_view phonemes, DadedidVoice voice, float speed, std::uint64_t noiseSeed,
                                          const platform::CancellationToken& cancellation = {});
    // What the text road speaks for one text (no sentence split, no voice check).
    std::string phonemes(std::string_view text, DadedidVoice voice);

    // Sentences ended by a line break, or by white space after . ! ? …; trimmed, none empty.
    static std::vector<std::string> sentences(std::string_view text);
    // Runs of at most 510 scalars, cut after white space or a boundary mark where one is in reach.
    static std::vector<std::string> chunks(std::string_view phonemes);

private:
    std::shared_ptr<const KokoroAneEnglishPhonemizer> ensurePhonemizer(bool british);
    std::vector<float> synthesizeChunks(const std::vector<std::string>& chunks, DadedidVoice voice, float speed, std::uint64_t noiseSeed,
                                        const platform::CancellationToken& cancellation) const;
    void checkVoice(DadedidVoice voice) const;

    const AppLogger logger_{"DadedidManager"};
    const DadedidVersion version_;
    const Effects effects_;
    DadedidModelStore store_;
    std::shared_ptr<G2PModel> englishG2P_;
    LexiconAssetCache americanLexiconCache_;
    LexiconAssetCache britishLexiconCache_;

    mutable std::mutex lock_;
    std::shared_ptr<const KokoroAneEnglishPhonemizer> americanPhonemizer_;
    std::shared_ptr<const KokoroAneEnglishPhonemizer> britishPhonemizer_;
    bool englishFrontendReady_ = false;
};

}  // namespace sonavel
