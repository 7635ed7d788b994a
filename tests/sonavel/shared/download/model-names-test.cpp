/*
 * Checks the table that maps a repository and an optional variant text to the set of files its
 * folder must hold, and the small functions that build those names. The expected sets are spelled
 * out here as literal names, with shared parts kept as constants and joined by a helper, so a
 * changed name in the code under test shows up as a difference. One table drives the main check
 * and also proves that no repository was forgotten. The other tests cover variants that would lead
 * out of the folder, the environment's choice of a default folder, and configurations and
 * selectors parsed from exact texts.
 */
#include "sonavel/shared/download/model-names.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "sonavel/diarizer/sortformer/sortformer-config.hpp"

namespace sonavel {
namespace {

using ModelNames::getRequiredModelNames;
using Names = ModelNameSet;

// Takes the first set by value, so the shared constants stay as they are. The result is a union: a
// name already present is not added twice.
Names plus(Names names, std::initializer_list<std::string> more) {
    names.insert(more.begin(), more.end());
    return names;
}

// Shared by several repositories below. For most of them the variant text is ignored, so "int4"
// gives this set too; parakeetV3 is the one that swaps the encoder.
const Names v3 = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
// The full set of two versions in two frame sizes. A variant has to name both version and size to
// pick a single file from it.
const Names localVqeAll = {"localvqe-v1.3-4.8M-16ms.mlmodelc", "localvqe-v1.3-4.8M-256ms.mlmodelc",
                           "localvqe-v1.2-1.3M-16ms.mlmodelc", "localvqe-v1.2-1.3M-256ms.mlmodelc"};
const Names senseVoice = {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"};
// The part of the set that stays the same whichever variant is asked for; "coreai-recognition"
// needs nothing more than this.
const Names lfmShared = {"assets/config.json", "assets/tokenizer.json", "assets/embed_tokens.f16.bin",
                         "coreml/AudioEncoder-fp16.mlmodelc"};
const Names lfmLanguage = {"coreml/LFM3-A-C4160-int8b32.mlmodelc", "coreml/LFM3-B-C4160-int8b32.mlmodelc",
                           "coreml/LFM3-Head-int8b32.mlmodelc"};
const Names lfmCodec = {"assets/codebook_embedding.f16.bin", "assets/codec_head.f32.bin",
                        "coreml/CodecDecoder-fp16.mlmodelc"};
// Names the files inside the .aimodel folder one by one, whereas compiled .mlmodelc bundles are
// named by their folder alone.
const Names lfmCoreAILanguage = {"coreai/LFM3-Audio-u8b32-f16L20-23.aimodel/main.hash",
                                 "coreai/LFM3-Audio-u8b32-f16L20-23.aimodel/main.mlirb",
                                 "coreai/LFM3-Audio-u8b32-f16L20-23.aimodel/metadata.json"};
const Names eou = {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"};
const Names nemotronStreaming = {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
                                 "joint.mlmodelc", "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"};
// Holds no encoder. The offline variants add one, and with any other variant listed below the set
// stays like this.
const Names parakeetUnifiedBase = {"parakeet_unified_decoder.mlmodelc",
                                   "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json"};
// Same shape as the set above for the other model family: the encoder is added by the offline
// variants.
const Names nemotronUnifiedBase = {"nemotron_unified_decoder.mlmodelc",
                                   "nemotron_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json"};
const Names diarizer = {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"};
// The seven stages common to three repositories. Each of those adds vocab.json and a voice of its
// own, and the Chinese one a further model.
const Names kokoroStages = {"KokoroAlbert.mlmodelc",    "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                            "KokoroProsody_v2.mlmodelc", "KokoroNoise_v2.mlmodelc",   "KokoroVocoder.mlmodelc",
                            "KokoroTail_v2.mlmodelc"};
const Names sortformer = {"v3/fp16/Sortformer_v2.mlmodelc",           "v3/fp16/Sortformer_v2.1.mlmodelc",
                          "v3/fp16/SortformerNvidiaLow_v2.mlmodelc",  "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc",
                          "v3/fp16/SortformerNvidiaHigh_v2.mlmodelc", "v3/fp16/SortformerNvidiaHigh_v2.1.mlmodelc",
                          "v3/fp16/SortformerEfficient_v2.1.mlmodelc"};
const Names styleTts = {"text_encoder_fp16.mlmodelc",       "bert_fp16.mlmodelc",
                        "ref_encoder_fp16.mlmodelc",        "fused_diffusion_sampler_fp16.mlmodelc",
                        "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
                        "decoder_pre_fp16.mlmodelc",        "decoder_upsample_fp16.mlmodelc"};
// Leaves out the vector estimator, since that is the one part the variant chooses.
const Names supertonicShared = {"TextEncoder_v2.mlmodelc", "DurationPredictor_v2.mlmodelc", "Vocoder.mlmodelc",
                                "tts.json", "unicode_indexer.json"};
// Leaves out the text encoder and the decoder: those two sit in a folder named by the variant or,
// without one, by the environment.
const Names luxttsShared = {"vocoder/Vocoder282.mlmodelc", "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"};
// The output capacity does not touch these two; it selects the flow and vocoder files that are
// added to them.
const Names nanoShared = {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc"};

// Builds 4 variants times 5 steps, 20 names. The step occurs both as folder and in the file name,
// as in "100ms/ls_eend_ami_100ms.mlmodelc". The repositories for single variants all expect this
// full set when no variant is given.
Names lseendAll() {
    Names all;
    for (const char* variant : {"ami", "ch", "dih2", "dih3"}) {
        for (const char* step : {"100ms", "200ms", "300ms", "400ms", "500ms"}) {
            all.insert(std::string(step) + "/ls_eend_" + variant + "_" + step + ".mlmodelc");
        }
    }
    return all;
}

// An absent variant and an empty text are different inputs, which is why the field is optional
// rather than a plain string.
struct Case {
    Repo repo;
    std::optional<std::string> variant;
    Names expected;
};

// Every repository, with every variant text that changes its set and some that must not.
std::vector<Case> requiredNameCases() {
    // Variant texts are matched exactly: "INT8", "Offline", "FP16" and "Extended" fall back to the
    // default set instead of failing. Some texts are built into a name instead: "dyn-" leaves an
    // empty suffix and gives "VectorEstimator_v2_.mlmodelc", "ane-fp16" gives one file for each of
    // the lengths 128, 256 and 512, and "GPU" keeps its capitals as a folder. For sortformer the
    // text is itself the path, while the lseend rows show ".mlmodelc" being appended. luxtts has
    // no row without a variant, because that result depends on the environment.
    return {
        {Repo::cuaS1Forms, std::nullopt, {"cua_s1_forms_fp16_options32.mlmodelc"}},
        {Repo::vad, "anything", {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
        {Repo::localVqe, std::nullopt, localVqeAll},
        {Repo::localVqe, "v1.2-256ms", {"localvqe-v1.2-1.3M-256ms.mlmodelc"}},
        {Repo::localVqe, "v1.3-16ms", {"localvqe-v1.3-4.8M-16ms.mlmodelc"}},
        {Repo::localVqe, "v1.3", localVqeAll},
        {Repo::parakeetV3, std::nullopt, v3},
        {Repo::parakeetV3, "int8-v2",
         {"Preprocessor.mlmodelc", "Encoder_v2.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3, "int4",
         {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3, "int8V2", v3},
        {Repo::parakeetRedux, "int4", v3},
        {Repo::parakeetUltra, std::nullopt, v3},
        {Repo::phonon2, std::nullopt, v3},
        {Repo::phonon25, "int8-v2", v3},
        {Repo::bark3, std::nullopt, v3},
        {Repo::bark3Clean, std::nullopt, v3},
        {Repo::parakeetV2, std::nullopt,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetCtc110m, std::nullopt, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::parakeetCtc06b, std::nullopt, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::senseVoiceSmall, std::nullopt, senseVoice},
        {Repo::senseVoiceSmall, "int8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp32", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
        {Repo::senseVoiceSmall, "INT8", senseVoice},
        {Repo::nemotron35TranscribeLite, std::nullopt,
         {"coreml/lite_encoder_w48.mlmodelc", "coreml/lite_ctc_head_w48.mlmodelc", "assets/vocab.json",
          "assets/mel_window.bin", "assets/mel_filterbank.bin"}},
        {Repo::lfm3Audio, std::nullopt,
         plus(plus(plus(lfmShared, {"coreml/LFM3-A-C4160-int8b32.mlmodelc", "coreml/LFM3-B-C4160-int8b32.mlmodelc",
                                    "coreml/LFM3-Head-int8b32.mlmodelc"}),
                   {"assets/codebook_embedding.f16.bin", "assets/codec_head.f32.bin", "coreml/CodecDecoder-fp16.mlmodelc"}),
              {"assets/depth_tables.f16.bin", "coreml/DepthDecoder-fp16.mlmodelc"})},
        {Repo::lfm3Audio, "recognition",
         plus(lfmShared, {"coreml/LFM3-A-C4160-int8b32.mlmodelc", "coreml/LFM3-B-C4160-int8b32.mlmodelc",
                          "coreml/LFM3-Head-int8b32.mlmodelc"})},
        {Repo::lfm3Audio, "coreai",
         plus(lfmShared, {"assets/codebook_embedding.f16.bin", "assets/codec_head.f32.bin",
                          "coreml/CodecDecoder-fp16.mlmodelc"})},
        {Repo::lfm3Audio, "coreai-recognition", lfmShared},
        {Repo::lfm3AudioCoreAI, "recognition", lfmCoreAILanguage},
        {Repo::lfm3AudioCoreAI, std::nullopt,
         plus(lfmCoreAILanguage, {"coreai/DepthDecoder-fp16-gpu.aimodel/main.hash",
                                  "coreai/DepthDecoder-fp16-gpu.aimodel/main.mlirb",
                                  "coreai/DepthDecoder-fp16-gpu.aimodel/metadata.json"})},
        {Repo::campPlus, std::nullopt, {"CamPlusPreprocessor_v2.mlmodelc", "CamPlusPlus_v2.mlmodelc"}},
        {Repo::fsmnVad, std::nullopt, {"FsmnVadPreprocessor.mlmodelc", "FsmnVad.mlmodelc"}},
        {Repo::paraformerLargeZh, std::nullopt,
         {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
          "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
        {Repo::parakeetJa, std::nullopt,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
        {Repo::parakeetEou160, std::nullopt, eou},
        {Repo::parakeetEou320, std::nullopt, eou},
        {Repo::parakeetEou1280, std::nullopt, eou},
        {Repo::nemotronStreaming2240, std::nullopt, nemotronStreaming},
        {Repo::nemotronStreaming1120, std::nullopt, nemotronStreaming},
        {Repo::nemotronStreaming560, std::nullopt, nemotronStreaming},
        {Repo::parakeetUnified, std::nullopt, parakeetUnifiedBase},
        {Repo::parakeetUnified, "offline-fp16", plus(parakeetUnifiedBase, {"parakeet_unified_encoder.mlmodelc"})},
        {Repo::parakeetUnified, "offline", plus(parakeetUnifiedBase, {"parakeet_unified_encoder_int8.mlmodelc"})},
        {Repo::parakeetUnified, "fp16", parakeetUnifiedBase},
        {Repo::parakeetUnified, "streaming-1120ms", parakeetUnifiedBase},
        {Repo::nemotronUnified, "offline", plus(nemotronUnifiedBase, {"nemotron_unified_encoder_int8.mlmodelc"})},
        {Repo::nemotronUnified, "offline_fp16", plus(nemotronUnifiedBase, {"nemotron_unified_encoder.mlmodelc"})},
        {Repo::nemotronMultilingual, std::nullopt,
         {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc",
          "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
        {Repo::diarizer, std::nullopt, diarizer},
        {Repo::diarizer, "offline",
         {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
        {Repo::diarizer, "Offline", diarizer},
        {Repo::kokoro, std::nullopt, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::kokoroAne, std::nullopt, plus(kokoroStages, {"vocab.json", "af_heart.bin"})},
        {Repo::kokoroAneZh, std::nullopt, plus(kokoroStages, {"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"})},
        {Repo::kokoroAneJa, std::nullopt, plus(kokoroStages, {"vocab.json", "voices/jf_alpha.bin"})},
        {Repo::sortformer, std::nullopt, sortformer},
        {Repo::sortformer, "v3/palettized/Sortformer_v2.1.mlmodelc", {"v3/palettized/Sortformer_v2.1.mlmodelc"}},
        {Repo::nemotron3Diarization, std::nullopt, {"learnable_sil_emb.bin", "pre_encode_proj_t.bin"}},
        {Repo::nemotron3Diarization, "Nemotron3Diarizer_w8.mlmodelc", {"Nemotron3Diarizer_w8.mlmodelc"}},
        {Repo::lseendAmi, std::nullopt, lseendAll()},
        {Repo::lseendCallHome, std::nullopt, lseendAll()},
        {Repo::lseendDihard2, std::nullopt, lseendAll()},
        {Repo::lseendDihard3, "100ms/ls_eend_dih3_100ms", {"100ms/ls_eend_dih3_100ms.mlmodelc"}},
        {Repo::pocketTts, std::nullopt,
         {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
          "constants_bin"}},
        {Repo::multilingualG2p, std::nullopt, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
        {Repo::parakeetTdtCtc110m, std::nullopt,
         {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::cohereTranscribeCoreml, std::nullopt,
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v3.mlmodelc", "vocab.json"}},
        {Repo::cohereTranscribeCoreml, "v2",
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
        {Repo::cohereTranscribeCoreml, "v1",
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external.mlmodelc", "vocab.json"}},
        {Repo::cohereTranscribeCoreml, "v3",
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v3.mlmodelc", "vocab.json"}},
        {Repo::canary1bV2, std::nullopt,
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "vocab.json", "EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc"}},
        {Repo::canary1bV2, "fp16",
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "vocab.json", "Encoder.mlmodelc", "Decoder.mlmodelc"}},
        {Repo::canary1bV2, "int8",
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "vocab.json", "EncoderInt8.mlmodelc", "DecoderInt8.mlmodelc"}},
        {Repo::canary1bV2, "FP16",
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "vocab.json", "EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc"}},
        {Repo::styletts2, std::nullopt, styleTts},
        {Repo::styletts2, "all",
         plus(styleTts, {"bert_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc",
                         "fused_diffusion_sampler_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc",
                         "fused_diffusion_sampler_fp16_t256.mlmodelc"})},
        {Repo::styletts2, "t64", {"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}},
        {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
        {Repo::styletts2, "t256", {"bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"}},
        {Repo::styletts2, "t100", styleTts},
        {Repo::supertonic3, std::nullopt, plus(supertonicShared, {"VectorEstimator_v2.mlmodelc"})},
        {Repo::supertonic3, "dyn-int8",
         plus(supertonicShared, {"VectorEstimatorVariants/VectorEstimator_v2_int8.mlmodelc"})},
        {Repo::supertonic3, "dyn-", plus(supertonicShared, {"VectorEstimatorVariants/VectorEstimator_v2_.mlmodelc"})},
        {Repo::supertonic3, "ane-fp16",
         plus(supertonicShared, {"VectorEstimatorVariants/VectorEstimator_v2_L128_fp16.mlmodelc",
                                 "VectorEstimatorVariants/VectorEstimator_v2_L256_fp16.mlmodelc",
                                 "VectorEstimatorVariants/VectorEstimator_v2_L512_fp16.mlmodelc"})},
        {Repo::supertonic3, "gpu", plus(supertonicShared, {"VectorEstimator_v2.mlmodelc"})},
        {Repo::neuTts, std::nullopt,
         {"LM-Prefill-T768-M2048-fp16.mlmodelc", "LM-Decode-M2048-fp16-stateful.mlmodelc",
          "NeuCodec-Decoder-fp16.mlmodelc"}},
        {Repo::luxtts, "ane", plus(luxttsShared, {"ane/TextEncoder.mlmodelc", "ane/FmDecoder.mlmodelc"})},
        {Repo::luxtts, "GPU", plus(luxttsShared, {"GPU/TextEncoder.mlmodelc", "GPU/FmDecoder.mlmodelc"})},
        {Repo::redudovMicro, std::nullopt,
         {"encoder.mlmodelc", "synthesizer_f256.mlmodelc", "synthesizer_f384.mlmodelc", "synthesizer_f512.mlmodelc",
          "synthesizer_f640.mlmodelc", "synthesizer_f768.mlmodelc", "synthesizer_f896.mlmodelc",
          "synthesizer_f1024.mlmodelc", "synthesizer_f2048.mlmodelc"}},
        {Repo::redudovNano, "nano",
         {"encoder.mlmodelc", "synthesizer_f256.mlmodelc", "synthesizer_f384.mlmodelc", "synthesizer_f512.mlmodelc",
          "synthesizer_f640.mlmodelc", "synthesizer_f768.mlmodelc", "synthesizer_f896.mlmodelc",
          "synthesizer_f1024.mlmodelc", "synthesizer_f2048.mlmodelc"}},
        {Repo::dadedidInt8, std::nullopt, {"DadedidText.mlmodelc", "DadedidAcoustic.mlmodelc", "vocab.json"}},
        {Repo::dadedidFp32, std::nullopt, {"DadedidText.mlmodelc", "DadedidAcoustic.mlmodelc", "vocab.json"}},
        {Repo::dadedidV12Int8, std::nullopt, {"DadedidText.mlmodelc", "DadedidAcoustic.mlmodelc", "vocab.json"}},
        {Repo::dadedidV12Fp32, std::nullopt, {"DadedidText.mlmodelc", "DadedidAcoustic.mlmodelc", "vocab.json"}},
        {Repo::chatterbox, std::nullopt,
         {"T3-Prefill-T256-M1024-fp16.mlmodelc", "T3-Decode-M1024-fp16-stateful.mlmodelc", "Flow-N500-fp16.mlmodelc",
          "HiFT-T1000-fp16.mlmodelc"}},
        {Repo::chatterboxNano, std::nullopt, plus(nanoShared, {"FlowMean-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"})},
        {Repo::chatterboxNano, "extended",
         plus(nanoShared, {"FlowMean-N1000-fp16.mlmodelc", "HiFT-T2000-fp16.mlmodelc"})},
        {Repo::chatterboxNano, "Extended",
         plus(nanoShared, {"FlowMean-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"})},
    };
}

// Compares whole sets, so a name too many fails just as one too few does.
TEST(ModelNamesTest, EveryRepositoryNamesTheFilesItsFolderMustHold) {
    std::set<Repo> covered;
    for (const auto& c : requiredNameCases()) {
        SCOPED_TRACE(rawValue(c.repo) + " variant " + c.variant.value_or("none"));
        EXPECT_EQ(getRequiredModelNames(c.repo, c.variant), c.expected);
        // Remembers which repositories had a row, for the check that follows the loop.
        covered.insert(c.repo);
    }
    // Goes through the catalogue itself, so adding a repository without adding a row above fails
    // here. An empty set is refused as well, since a folder that requires nothing would count as
    // complete without a download.
    for (Repo repo : allRepos()) {
        EXPECT_TRUE(covered.contains(repo)) << rawValue(repo);
        EXPECT_FALSE(getRequiredModelNames(repo, std::nullopt).empty()) << rawValue(repo);
    }
}

// The variant text becomes part of a path below the models folder, so one that could lead
// elsewhere must be refused before a name is built.
TEST(ModelNamesTest, VariantsThatWouldLeaveTheFolderAreRefused) {
    struct Case {
        Repo repo;
        std::string variant;
    };
    // The rule depends on how the text is used. sortformer takes a relative path, so slashes are
    // allowed there but not ".." or a leading "/". luxtts takes one folder name, so "gpu/extra"
    // and the empty text are refused too. For supertonic3 the part after "dyn-" or "ane-" goes
    // into a file name, so a slash there is enough to be refused.
    const Case cases[] = {
        {Repo::sortformer, "../../.ssh/id_rsa"},
        {Repo::sortformer, "/etc/passwd"},
        {Repo::nemotron3Diarization, "assets/../../x.bin"},
        {Repo::lseendAmi, "../ami"},
        {Repo::luxtts, "../gpu"},
        {Repo::luxtts, "gpu/extra"},
        {Repo::luxtts, ""},
        {Repo::supertonic3, "dyn-../../x"},
        {Repo::supertonic3, "ane-a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.repo) + " variant " + c.variant);
        EXPECT_THROW(getRequiredModelNames(c.repo, c.variant), std::invalid_argument);
    }
    // The functions that build single names refuse such texts themselves, so a caller that does
    // not go through the table is held to the same rule.
    EXPECT_THROW(ModelNames::LFM3Audio::compiledModelFile("../Head"), std::invalid_argument);
    EXPECT_THROW(ModelNames::LuxTts::textEncoderFile(".."), std::invalid_argument);
    EXPECT_THROW(ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, "70/../x"),
                 std::invalid_argument);
}

// Sets and restores SONAVEL_LUXTTS_VARIANT.
class LuxTtsVariantTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string at once, because a later setenv or unsetenv may invalidate the
        // pointer that getenv returned.
        if (const char* value = std::getenv(variable)) saved_ = value;
    }
    // Runs after a failed check as well. A variable that was not set before is removed rather than
    // set to an empty text, so the process ends up as it began.
    void TearDown() override {
        if (saved_) {
            setenv(variable, saved_->c_str(), 1);
        } else {
            unsetenv(variable);
        }
    }
    static constexpr const char* variable = "SONAVEL_LUXTTS_VARIANT";
    // Empty when the variable was not set at the start, which is not the same as being set to an
    // empty text.
    std::optional<std::string> saved_;
};

TEST_F(LuxTtsVariantTest, TheEnvironmentPicksTheDefaultFolderOnEveryCall) {
    struct Case {
        std::optional<std::string> value;
        std::string folder;
    };
    // The value is trimmed and lowered before it is compared: "  ANE\n" becomes "ane". Unknown and
    // empty values fall back to "gpu". A variant passed as an argument is treated more strictly:
    // there "GPU" keeps its capitals and the empty text is refused.
    const Case cases[] = {{std::nullopt, "gpu"}, {"  ANE\n", "ane"}, {"gpu", "gpu"}, {"metal", "gpu"}, {"", "gpu"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("unset"));
        if (c.value) {
            setenv(variable, c.value->c_str(), 1);
        } else {
            unsetenv(variable);
        }
        // The value changes between calls within one process, so a result remembered from the
        // first call would fail from the second row on.
        EXPECT_EQ(getRequiredModelNames(Repo::luxtts, std::nullopt),
                  plus(luxttsShared, {c.folder + "/TextEncoder.mlmodelc", c.folder + "/FmDecoder.mlmodelc"}));
    }
}

TEST(ModelNamesTest, SortformerVariantsCarryTheirOwnConfiguration) {
    using namespace ModelNames::Sortformer;
    // Holds the four values that differ between variants; those that are the same for all of them
    // are checked in the loop instead.
    struct Case {
        Variant variant;
        std::int64_t chunkLen, chunkRightContext, fifoLen, spkcacheUpdatePeriod;
    };
    // Versions 2 and 2.1 of a variant share their numbers. Fast and balanced differ in the queue
    // length and update period alone, 40 and 31 against 188 and 144, while the high-context one
    // takes chunks of 340. The efficient variant has no version 2.
    const Case cases[] = {
        {Variant::fastV2, 6, 7, 40, 31},          {Variant::fastV2_1, 6, 7, 40, 31},
        {Variant::balancedV2, 6, 7, 188, 144},    {Variant::balancedV2_1, 6, 7, 188, 144},
        {Variant::highContextV2, 340, 40, 40, 340}, {Variant::highContextV2_1, 340, 40, 40, 340},
        {Variant::efficientV2_1, 25, 7, 40, 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.variant)));
        SortformerConfig config = defaultConfiguration(c.variant);
        EXPECT_EQ(config.modelVariant, c.variant);
        EXPECT_EQ(config.precision, ModelPrecision::fp16);
        EXPECT_EQ(config.chunkLen, c.chunkLen);
        EXPECT_EQ(config.chunkRightContext, c.chunkRightContext);
        EXPECT_EQ(config.fifoLen, c.fifoLen);
        EXPECT_EQ(config.spkcacheUpdatePeriod, c.spkcacheUpdatePeriod);
        // The left context of 1 and the speaker cache of 188 hold for all the variants in the
        // table.
        EXPECT_EQ(config.chunkLeftContext, 1);
        EXPECT_EQ(config.spkcacheLen, 188);
        // A variant must accept the configuration it hands out itself.
        EXPECT_TRUE(isCompatible(c.variant, config));
    }
    // The chunks are equal here, 6 with a right context of 7, so the refusal comes from the other
    // lengths, such as a queue of 40 against 188.
    EXPECT_FALSE(isCompatible(Variant::fastV2, defaultConfiguration(Variant::balancedV2)));
    // What counts is the sum of the chunk and its contexts, not how it is divided. The fast
    // variant has 1 + 6 + 7 = 14; moving the left frame into the chunk gives 0 + 7 + 7 = 14 as
    // long as the right context stays 7.
    SortformerConfig resplit;  // the same mel span split differently
    resplit.chunkLen = 7;
    resplit.chunkLeftContext = 0;
    EXPECT_TRUE(isCompatible(Variant::fastV2_1, resplit));
    // The speaker cache has to match by itself: 200 instead of 188 is refused although the span
    // still fits.
    resplit.spkcacheLen = 200;
    EXPECT_FALSE(isCompatible(Variant::fastV2_1, resplit));

    SortformerConfig palettized = defaultConfiguration(Variant::highContextV2_1);
    palettized.precision = ModelPrecision::palettized;
    // The precision selects the folder and the variant the file, so changing one leaves the other
    // part of the path alone.
    EXPECT_EQ(bundle(palettized), "v3/palettized/SortformerNvidiaHigh_v2.1.mlmodelc");
    // Without a variant there is no file to name, and the answer is an empty optional rather than
    // the default bundle.
    palettized.modelVariant.reset();
    EXPECT_EQ(bundle(palettized), std::nullopt);
    EXPECT_EQ(bundle(Variant::fastV2_1), defaultBundle);
    EXPECT_EQ(offlineBundle(ModelPrecision::palettized), "v3/palettized/SortformerOffline_v2.1.mlmodelc");
    EXPECT_EQ(modelPrecisionFromRawValue("palettized"), ModelPrecision::palettized);
    // The text must match in case as well; a near miss gives no value instead of a default.
    EXPECT_EQ(modelPrecisionFromRawValue("Palettized"), std::nullopt);
}

TEST(ModelNamesTest, SelectorsBuildTheirNamesFromExactRawValues) {
    using namespace ModelNames;
    // The variant contributes its short code "ch", and the step is written twice, as folder and as
    // suffix.
    EXPECT_EQ(LSEEND::fileName(LSEEND::Variant::callhome, LSEEND::StepSize::step300ms),
              "300ms/ls_eend_ch_300ms.mlmodelc");
    EXPECT_EQ(LSEEND::defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
    EXPECT_EQ(LSEEND::repo(LSEEND::Variant::dihard2), Repo::lseendDihard2);
    // The raw value counts steps of 100 ms, so 1 stands for 100 ms. Passing the milliseconds
    // themselves, 100, matches no step.
    EXPECT_EQ(LSEEND::stepSizeFromRawValue(1), LSEEND::StepSize::step100ms);
    EXPECT_EQ(LSEEND::stepSizeFromRawValue(100), std::nullopt);
    // A size without models of its own gives an empty set here. The variant text "t100" in the
    // table above behaves differently and falls back to the full default set.
    EXPECT_EQ(StyleTTS2::bucketModels(100), Names{});
    // The name is built for the number given, without a check against the sizes that are
    // published: 300 is not among the required files.
    EXPECT_EQ(Redudov::synthesizerFile(300), "synthesizer_f300.mlmodelc");
    // For the context "70_13_13" the built name must equal the fixed constant, in both precisions,
    // so that the two ways of naming the file cannot drift apart.
    EXPECT_EQ(ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"),
              ParakeetUnified::streamingEncoderInt8File);
    EXPECT_EQ(ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"),
              ParakeetUnified::streamingEncoderFp16File);
    EXPECT_EQ(UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::automatic).offlineEncoderFile(UnifiedEncoderPrecision::int8),
              "nemotron_unified_encoder_int8.mlmodelc");
    EXPECT_EQ(UnifiedModelFamily::parakeetEnglish().offlineEncoderFile(UnifiedEncoderPrecision::fp16),
              "parakeet_unified_encoder.mlmodelc");
    // Returns the bare name without ".mlmodelc". The length and precision come as separate
    // arguments but stand in the order L256, then fp16.
    EXPECT_EQ(Supertonic3::vectorEstimatorName("fp16", 256), "VectorEstimator_v2_L256_fp16");

    // Pairs a precision and a placement with the files they need together, as neither decides the
    // set alone.
    struct Placement {
        PocketTtsPrecision precision;
        PocketTtsModelPlacement placement;
        Names expected;
    };
    // On the GPU int8 replaces the step model by "flowlm_stepv2", where the repository's default
    // set has "flowlm_step". The ane placement changes the prefill and step models and keeps the
    // rest. With aneState a single "pocket_state" model stands in place of prefill, step and flow
    // decoder, which leaves three names.
    const Placement placements[] = {
        {PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu,
         {"cond_prefill.mlmodelc", "flowlm_stepv2.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
          "constants_bin"}},
        {PocketTtsPrecision::int8, PocketTtsModelPlacement::ane,
         {"cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc", "flow_decoder_fused.mlmodelc",
          "mimi_decoder.mlmodelc", "constants_bin"}},
        {PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState,
         {"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}},
    };
    for (const auto& p : placements) {
        // The enum has no text form here, so its number marks the failing row.
        SCOPED_TRACE(static_cast<int>(p.placement));
        EXPECT_EQ(PocketTTS::requiredModels(p.precision, p.placement), p.expected);
    }

    // One text is given to three parsers. An empty field means that the parser must not recognise
    // the text, so each row also checks that the enums do not accept one another's values.
    struct RawValue {
        std::string text;
        std::optional<ParakeetEncoderPrecision> parakeet;
        std::optional<CanaryPrecision> canary;
        std::optional<ChatterboxNanoOutputCapacity> nano;
    };
    // "int4" belongs to two of the enums and "fp16" to one. "FP16" and "Extended" differ from
    // known values in case alone and are refused by all three, which is why such variants fall
    // back to the defaults in the table of required names.
    const RawValue rawValues[] = {
        {"int8-v2", ParakeetEncoderPrecision::int8V2, std::nullopt, std::nullopt},
        {"int4", ParakeetEncoderPrecision::int4, CanaryPrecision::int4, std::nullopt},
        {"fp16", std::nullopt, CanaryPrecision::fp16, std::nullopt},
        {"FP16", std::nullopt, std::nullopt, std::nullopt},
        {"extended", std::nullopt, std::nullopt, ChatterboxNanoOutputCapacity::extended},
        {"Extended", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& r : rawValues) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parakeetEncoderPrecisionFromRawValue(r.text), r.parakeet);
        EXPECT_EQ(canaryPrecisionFromRawValue(r.text), r.canary);
        EXPECT_EQ(chatterboxNanoOutputCapacityFromRawValue(r.text), r.nano);
    }
}

}  // namespace
}  // namespace sonavel
