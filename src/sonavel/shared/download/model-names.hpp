#pragma once
// The file names that make up every model family of the speech package, and the sets of
// names a repository's folder must hold before it counts as complete. Every name is a path
// relative to the repository's folder (Repo folderName), with "/" between components.
// Names ending in ".mlmodelc" or ".mlpackage" are bundle folders, ".aimodel" a bundle of
// the other runtime, "constants_bin" a folder; everything else a file.
//
// Text that a caller passes and that becomes part of a name (a variant, a model name) must
// be a plain name, or a plain relative path where the name is a path; anything else throws
// std::invalid_argument, so that no name can point outside the repository's folder.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/asr/canary/canary-precision.hpp"
#include "sonavel/asr/parakeet/unified/unified-model-family.hpp"
#include "sonavel/enhancement/localvqe/local-vqe-types.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-output-capacity.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-precision.hpp"

namespace sonavel {

struct SortformerConfig;

using ModelNameSet = std::set<std::string>;

// The encoder of the offline TDT recogniser.
enum class ParakeetEncoderPrecision { int8, int8V2, int4 };
const std::array<ParakeetEncoderPrecision, 3>& allParakeetEncoderPrecisions();
std::string_view rawValue(ParakeetEncoderPrecision precision);  // "int8", "int8-v2", "int4"
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view rawValue);
std::string_view encoderFileName(ParakeetEncoderPrecision precision);

namespace ModelNames {

// A model's base name and its compiled bundle, the base name followed by ".mlmodelc".
#define SONAVEL_MODEL_FILE(base, file, value)       \
    inline constexpr std::string_view base = value; \
    inline constexpr std::string_view file = value ".mlmodelc";

// Offline TDT recogniser.
namespace ASR {
SONAVEL_MODEL_FILE(preprocessor, preprocessorFile, "Preprocessor")
SONAVEL_MODEL_FILE(encoder, encoderFile, "Encoder")
SONAVEL_MODEL_FILE(decoder, decoderFile, "Decoder")
SONAVEL_MODEL_FILE(joint, jointFile, "JointDecision")
SONAVEL_MODEL_FILE(ctcHead, ctcHeadFile, "CtcHead")
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view encoderV2File = "Encoder_v2.mlmodelc";
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
const ModelNameSet& requiredModels();
const ModelNameSet& requiredModelsFused();  // one model in place of the separate encoder
ModelNameSet requiredModelsV3(ParakeetEncoderPrecision precision);
std::string_view vocabulary(Repo repo);
}  // namespace ASR

// Japanese TDT recogniser.
namespace TDTJa {
SONAVEL_MODEL_FILE(preprocessor, preprocessorFile, "Preprocessor")
SONAVEL_MODEL_FILE(encoder, encoderFile, "Encoder")
SONAVEL_MODEL_FILE(decoder, decoderFile, "Decoderv2")
SONAVEL_MODEL_FILE(joint, jointFile, "Jointerv2")
inline constexpr std::string_view vocabularyFile = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace TDTJa

// CTC recognisers.
namespace CTC {
SONAVEL_MODEL_FILE(melSpectrogram, melSpectrogramPath, "MelSpectrogram")
SONAVEL_MODEL_FILE(audioEncoder, audioEncoderPath, "AudioEncoder")
inline constexpr std::string_view vocabularyPath = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace CTC

// Streaming recogniser with end-of-utterance detection.
namespace ParakeetEOU {
SONAVEL_MODEL_FILE(encoder, encoderFile, "streaming_encoder")
SONAVEL_MODEL_FILE(decoder, decoderFile, "decoder")
SONAVEL_MODEL_FILE(joint, jointFile, "joint_decision")
inline constexpr std::string_view vocab = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace ParakeetEOU

// English cache-aware streaming recogniser.
namespace NemotronStreaming {
SONAVEL_MODEL_FILE(preprocessor, preprocessorFile, "preprocessor")
SONAVEL_MODEL_FILE(encoder, encoderFile, "encoder")
SONAVEL_MODEL_FILE(decoder, decoderFile, "decoder")
SONAVEL_MODEL_FILE(joint, jointFile, "joint")
inline constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
const ModelNameSet& requiredModels();  // with the int8 encoder
}  // namespace NemotronStreaming

// Multilingual streaming recogniser; its required set is in getRequiredModelNames.
namespace NemotronMultilingualStreaming {
SONAVEL_MODEL_FILE(preprocessor, preprocessorFile, "preprocessor")
SONAVEL_MODEL_FILE(encoder, encoderFile, "encoder")
SONAVEL_MODEL_FILE(decoder, decoderFile, "decoder")
SONAVEL_MODEL_FILE(joint, jointFile, "joint")
inline constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
inline constexpr std::string_view encoderPackage = "encoder.mlpackage";
inline constexpr std::string_view decoderPackage = "decoder.mlpackage";
inline constexpr std::string_view jointPackage = "joint.mlpackage";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
}  // namespace NemotronMultilingualStreaming

// English unified streaming and offline recogniser.
namespace ParakeetUnified {
inline constexpr std::string_view streamingEncoderInt8File = "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline constexpr std::string_view streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
inline constexpr std::string_view offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
inline constexpr std::string_view offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "parakeet_unified_decoder.mlmodelc";
inline constexpr std::string_view jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view metadata = "metadata.json";
// contextSuffix such as "70_13_13" must be a plain name part (no "/").
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix);
std::string_view offlineEncoderFile(UnifiedEncoderPrecision precision);
// The decoder, joint, vocabulary and metadata; a variant beginning with "offline" adds the
// offline encoder (fp16 when it ends with "fp16", else int8). Streaming encoders never count.
ModelNameSet requiredModels(std::optional<std::string_view> variant);
}  // namespace ParakeetUnified

// Multilingual unified recogniser.
namespace NemotronUnified {
ModelNameSet requiredModels(std::optional<std::string_view> variant);  // as ParakeetUnified's
}  // namespace NemotronUnified

// CTC recogniser with speaker turns.
namespace NemotronTranscribeLite {
inline constexpr std::string_view encoder = "lite_encoder_w48";
inline constexpr std::string_view encoderFile = "coreml/lite_encoder_w48.mlmodelc";
inline constexpr std::string_view ctcHead = "lite_ctc_head_w48";
inline constexpr std::string_view ctcHeadFile = "coreml/lite_ctc_head_w48.mlmodelc";
inline constexpr std::string_view vocabularyFile = "assets/vocab.json";
inline constexpr std::string_view melWindowFile = "assets/mel_window.bin";
inline constexpr std::string_view melFilterbankFile = "assets/mel_filterbank.bin";
const ModelNameSet& requiredModels();
}  // namespace NemotronTranscribeLite

// Encoder-decoder recogniser.
namespace Canary {
SONAVEL_MODEL_FILE(preprocessor, preprocessorFile, "Preprocessor")
SONAVEL_MODEL_FILE(projection, projectionFile, "Projection")
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderInt4 = "EncoderInt4";
inline constexpr std::string_view encoderInt8 = "EncoderInt8";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderInt4 = "DecoderInt4";
inline constexpr std::string_view decoderInt8 = "DecoderInt8";
inline constexpr std::string_view vocabularyFile = "vocab.json";
ModelNameSet requiredModels(CanaryPrecision precision);
}  // namespace Canary

// Encoder-decoder recogniser with an external key-value cache.
namespace CohereTranscribe {
SONAVEL_MODEL_FILE(encoder, encoderCompiledFile, "cohere_encoder")
SONAVEL_MODEL_FILE(decoderCacheExternal, decoderCacheExternalCompiledFile, "cohere_decoder_cache_external")
SONAVEL_MODEL_FILE(decoderCacheExternalV2, decoderCacheExternalV2CompiledFile, "cohere_decoder_cache_external_v2")
SONAVEL_MODEL_FILE(decoderCacheExternalV3, decoderCacheExternalV3CompiledFile, "cohere_decoder_cache_external_v3")
inline constexpr std::string_view vocab = "vocab.json";
const ModelNameSet& requiredModels();  // with the v3 decoder
const ModelNameSet& requiredModelsV2();
const ModelNameSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

// Mandarin CIF recogniser.
namespace ParaformerZh {
SONAVEL_MODEL_FILE(preprocessor, preprocessorFile, "ParaformerPreprocessor")
SONAVEL_MODEL_FILE(encoder, encoderFile, "ParaformerEncoder")
SONAVEL_MODEL_FILE(encoderInt8, encoderInt8File, "ParaformerEncoder_int8")
SONAVEL_MODEL_FILE(cifAlphas, cifAlphasFile, "ParaformerCifAlphas")
SONAVEL_MODEL_FILE(decoder, decoderFile, "ParaformerDecoder")
SONAVEL_MODEL_FILE(decoderInt8, decoderInt8File, "ParaformerDecoder_int8")
inline constexpr std::string_view vocabularyFile = "vocab.json";
const ModelNameSet& requiredModels();  // both precisions
}  // namespace ParaformerZh

// Multilingual CTC recogniser.
namespace SenseVoice {
SONAVEL_MODEL_FILE(preprocessor, preprocessorFile, "SenseVoicePreprocessor")
SONAVEL_MODEL_FILE(encoder, encoderFile, "SenseVoiceSmall")
SONAVEL_MODEL_FILE(encoderInt8, encoderInt8File, "SenseVoiceSmall_int8")
SONAVEL_MODEL_FILE(encoderFp32, encoderFp32File, "SenseVoiceSmall_fp32")
inline constexpr std::string_view vocabularyFile = "vocab.json";
const ModelNameSet& requiredModels();
// The preprocessor and the encoder of "int8" or "fp32", else the default one.
ModelNameSet requiredModels(std::optional<std::string_view> precision);
}  // namespace SenseVoice

// Audio-language model: compiled models in "coreml/", assets in "assets/", bundles of the
// other runtime in "coreai/".
namespace LFM3Audio {
inline constexpr std::array<std::string_view, 2> backboneStages = {"LFM3-A-C4160-int8b32", "LFM3-B-C4160-int8b32"};
inline constexpr std::string_view head = "LFM3-Head-int8b32";
inline constexpr std::string_view encoder = "AudioEncoder-fp16";
inline constexpr std::string_view depthDecoder = "DepthDecoder-fp16";
inline constexpr std::string_view codec = "CodecDecoder-fp16";
inline constexpr std::string_view packConfigFile = "assets/config.json";
inline constexpr std::string_view tokenizerFile = "assets/tokenizer.json";
inline constexpr std::string_view embeddingFile = "assets/embed_tokens.f16.bin";
inline constexpr std::string_view codebookFile = "assets/codebook_embedding.f16.bin";
inline constexpr std::string_view depthTablesFile = "assets/depth_tables.f16.bin";
inline constexpr std::string_view codecHeadFile = "assets/codec_head.f32.bin";
inline constexpr std::string_view coreAILanguageModel = "LFM3-Audio-u8b32-f16L20-23";
inline constexpr std::string_view coreAIDepthDecoder = "DepthDecoder-fp16-gpu";
// name must be a plain name.
std::string compiledModelFile(std::string_view name);    // "coreml/<name>.mlmodelc"
std::string coreAIBundleFile(std::string_view name);     // "coreai/<name>.aimodel"
ModelNameSet coreAIBundleFiles(std::string_view name);   // the bundle's three files
const ModelNameSet& languageModels();
const ModelNameSet& sharedRecognitionModels();
const ModelNameSet& recognitionModels();
const ModelNameSet& speechCodecModels();
const ModelNameSet& speechModels();
const ModelNameSet& requiredModels();
const ModelNameSet& coreAIRequiredModels();
// "recognition", "coreai", "coreai-recognition"; anything else the whole requiredModels().
ModelNameSet requiredModels(std::optional<std::string_view> variant);
// "recognition": the language model's bundle only; anything else coreAIRequiredModels().
ModelNameSet coreAIRequiredModels(std::optional<std::string_view> variant);
}  // namespace LFM3Audio

namespace VAD {
SONAVEL_MODEL_FILE(sileroVad, sileroVadFile, "silero-vad-unified-256ms-v6.2.1")
const ModelNameSet& requiredModels();
}  // namespace VAD

namespace FsmnVad {
SONAVEL_MODEL_FILE(preprocessor, preprocessorFile, "FsmnVadPreprocessor")
SONAVEL_MODEL_FILE(scorer, scorerFile, "FsmnVad")
const ModelNameSet& requiredModels();
}  // namespace FsmnVad

namespace Diarizer {
SONAVEL_MODEL_FILE(segmentation, segmentationFile, "pyannote_segmentation")
SONAVEL_MODEL_FILE(embedding, embeddingFile, "wespeaker_v2")
const ModelNameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
SONAVEL_MODEL_FILE(segmentation, segmentationFile, "Segmentation")
SONAVEL_MODEL_FILE(fbank, fbankFile, "FBank")
SONAVEL_MODEL_FILE(embedding, embeddingFile, "Embedding")
SONAVEL_MODEL_FILE(pldaRho, pldaRhoFile, "PldaRho")
inline constexpr std::string_view segmentationPath = segmentationFile;
inline constexpr std::string_view fbankPath = fbankFile;
inline constexpr std::string_view embeddingPath = embeddingFile;
inline constexpr std::string_view pldaRhoPath = pldaRhoFile;
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
const ModelNameSet& requiredModels();
}  // namespace OfflineDiarizer

// The streaming diarizer picks its model file by its own configuration; these are its assets.
namespace Nemotron3 {
inline constexpr std::string_view silenceEmbeddingFile = "learnable_sil_emb.bin";
inline constexpr std::string_view preEncodeProjectionFile = "pre_encode_proj_t.bin";
inline constexpr std::string_view weightsVersion = "ga-2026-09-23";
inline constexpr std::string_view weightsVersionFile = ".sonavel-nemotron3-weights";
const ModelNameSet& requiredAssets();
}  // namespace Nemotron3

namespace CampPlus {
SONAVEL_MODEL_FILE(preprocessor, preprocessorFile, "CamPlusPreprocessor_v2")
SONAVEL_MODEL_FILE(model, modelFile, "CamPlusPlus_v2")
const ModelNameSet& requiredModels();
}  // namespace CampPlus

namespace CuaS1Forms {
SONAVEL_MODEL_FILE(model, modelFile, "cua_s1_forms_fp16_options32")
const ModelNameSet& requiredModels();
}  // namespace CuaS1Forms

// Echo removal: one model file per version and chunk.
namespace LocalVQE {
std::string modelFile(LocalVqeVariant variant, LocalVqeChunk chunk);   // "localvqe-v1.3-4.8M-16ms.mlmodelc"
std::string variantKey(LocalVqeVariant variant, LocalVqeChunk chunk);  // "v1.3-16ms"
const ModelNameSet& allModels();
// The one file whose variantKey equals the variant, else allModels().
ModelNameSet requiredModels(std::optional<std::string_view> variant);
}  // namespace LocalVQE

namespace Sortformer {
enum class ModelPrecision { fp16, palettized };
std::string_view rawValue(ModelPrecision precision);  // "fp16", "palettized"
std::optional<ModelPrecision> modelPrecisionFromRawValue(std::string_view rawValue);
std::string_view subdirectory(ModelPrecision precision);  // "v3/fp16", "v3/palettized"

enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };
const std::array<Variant, 7>& allVariants();
std::string_view name(Variant variant);  // "Sortformer_v2" ...
// subdirectory(precision) + "/" + name + ".mlmodelc"
std::string fileName(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
// The variant's own configuration (fp16); defined with SortformerConfig.
SortformerConfig defaultConfiguration(Variant variant);
// Whether a configuration drives the variant's model: the same chunk span in mel frames,
// the variant's FIFO length and a speaker cache of 188.
bool isCompatible(Variant variant, const SortformerConfig& config);

inline constexpr std::string_view modelsSubdirectory = "v3/fp16";
inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
inline constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";
std::string bundle(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
// None for a configuration without a model variant.
std::optional<std::string> bundle(const SortformerConfig& config);
std::string offlineBundle(ModelPrecision precision);
const ModelNameSet& requiredModels();  // the fp16 file of every variant
}  // namespace Sortformer

namespace LSEEND {
enum class Variant { ami, callhome, dihard2, dihard3 };
const std::array<Variant, 4>& allVariants();
std::string_view description(Variant variant);  // "ls_eend_ami", "ls_eend_ch", "ls_eend_dih2", "ls_eend_dih3"
inline std::string_view name(Variant variant) { return description(variant); }
Repo repo(Variant variant);

enum class StepSize { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };
const std::array<StepSize, 5>& allStepSizes();
inline int rawValue(StepSize step) { return static_cast<int>(step); }
std::optional<StepSize> stepSizeFromRawValue(int rawValue);  // 1 to 5
std::string description(StepSize step);                      // "100ms" ... "500ms"

std::string name(Variant variant, StepSize step);      // "ls_eend_ch_300ms"
std::string fileName(Variant variant, StepSize step);  // "300ms/ls_eend_ch_300ms.mlmodelc"
std::vector<std::string> bundle(Variant variant, StepSize step);

inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;
const std::vector<std::string>& defaultBundle();
const ModelNameSet& requiredModels();  // every variant at every step
}  // namespace LSEEND

// Kokoro synthesiser stages; the stage names carry their ".mlmodelc".
namespace KokoroAne {
inline constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
inline constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
inline constexpr std::string_view prosody = "KokoroProsody_v2.mlmodelc";
inline constexpr std::string_view noise = "KokoroNoise_v2.mlmodelc";
inline constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
inline constexpr std::string_view tail = "KokoroTail_v2.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view defaultVoiceFile = "af_heart.bin";
inline constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr std::string_view defaultVoiceFileJa = "voices/jf_alpha.bin";
inline constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";
const ModelNameSet& requiredCoreMLModels();
const ModelNameSet& requiredModels();
const ModelNameSet& requiredModelsZh();
const ModelNameSet& requiredModelsJa();
}  // namespace KokoroAne

// Streaming synthesiser.
namespace PocketTTS {
SONAVEL_MODEL_FILE(condStep, condStepFile, "cond_step")
SONAVEL_MODEL_FILE(condPrefill, condPrefillFile, "cond_prefill")
SONAVEL_MODEL_FILE(condPrefillAne, condPrefillAneFile, "cond_prefill_ane")
inline constexpr std::string_view flowlmStep = "flowlm_step";
SONAVEL_MODEL_FILE(flowlmStepV2, flowlmStepV2File, "flowlm_stepv2")
SONAVEL_MODEL_FILE(flowlmStepAne, flowlmStepAneFile, "flowlm_step_ane")
SONAVEL_MODEL_FILE(flowDecoder, flowDecoderFile, "flow_decoder")
SONAVEL_MODEL_FILE(flowDecoderFused, flowDecoderFusedFile, "flow_decoder_fused")
SONAVEL_MODEL_FILE(pocketState, pocketStateFile, "pocket_state")
SONAVEL_MODEL_FILE(mimiDecoder, mimiDecoderFile, "mimi_decoder")
SONAVEL_MODEL_FILE(mimiEncoder, mimiEncoderFile, "mimi_encoderv2")
SONAVEL_MODEL_FILE(mimiEncoderV3, mimiEncoderV3File, "mimi_encoderv3")
inline constexpr std::string_view constantsBinDir = "constants_bin";
inline constexpr std::string_view speakerProjWeightFile = "speaker_proj_weight.bin";
inline constexpr std::string_view encoderRecoverPinvFile = "encoder_recover_pinv.bin";
// "flowlm_step.mlmodelc"; with a precision, the flow model of that precision.
std::string_view flowlmStepFile();
std::string_view flowlmStepFile(PocketTtsPrecision precision);

// The functions inside the stateful model.
namespace StateFunction {
inline constexpr std::string_view writeState = "write_state";
inline constexpr std::string_view prefill = "prefill";
inline constexpr std::string_view generate = "generate";
inline constexpr std::string_view decode = "decode";
inline constexpr std::string_view generateDecode = "generate_decode";
}  // namespace StateFunction

const ModelNameSet& requiredModels();  // fp16 on the GPU
ModelNameSet requiredModels(PocketTtsPrecision precision);
ModelNameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement);
}  // namespace PocketTTS

// Every file carries "_fp16" except the F0 and harmonic source.
namespace StyleTTS2 {
SONAVEL_MODEL_FILE(textEncoder, textEncoderFile, "text_encoder_fp16")
SONAVEL_MODEL_FILE(bert, bertFile, "bert_fp16")
inline constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
SONAVEL_MODEL_FILE(refEncoder, refEncoderFile, "ref_encoder_fp16")
SONAVEL_MODEL_FILE(fusedDiffusionSampler, fusedDiffusionSamplerFile, "fused_diffusion_sampler_fp16")
inline constexpr std::string_view fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
SONAVEL_MODEL_FILE(durationPredictor, durationPredictorFile, "duration_predictor_fp16")
SONAVEL_MODEL_FILE(fusedF0nHarSource, fusedF0nHarSourceFile, "fused_f0n_har_source")
SONAVEL_MODEL_FILE(decoderPre, decoderPreFile, "decoder_pre_fp16")
SONAVEL_MODEL_FILE(decoderUpsample, decoderUpsampleFile, "decoder_upsample_fp16")
const ModelNameSet& requiredModels();  // the eight unbucketed files
const ModelNameSet& allModels();       // and the six bucketed ones
// The BERT and diffusion sampler of a length bucket (64, 128, 256); empty for any other.
ModelNameSet bucketModels(int t);
}  // namespace StyleTTS2

// Flow synthesiser.
namespace Supertonic3 {
SONAVEL_MODEL_FILE(textEncoder, textEncoderFile, "TextEncoder_v2")
SONAVEL_MODEL_FILE(durationPredictor, durationPredictorFile, "DurationPredictor_v2")
inline constexpr std::string_view vectorEstimator = "VectorEstimator_v2";
SONAVEL_MODEL_FILE(vocoder, vocoderFile, "Vocoder")
inline constexpr std::string_view configFile = "tts.json";
inline constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
inline constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
inline constexpr std::array<int, 3> aneBuckets = {128, 256, 512};
// "VectorEstimator_v2", then "_L<bucket>" and "_<suffix>" for those given.
std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix = std::nullopt,
                                std::optional<int> bucket = std::nullopt);
// "VectorEstimator_v2.mlmodelc" with neither, else "VectorEstimatorVariants/<name>.mlmodelc".
std::string vectorEstimatorFile(std::optional<std::string_view> precisionSuffix = std::nullopt,
                                std::optional<int> bucket = std::nullopt);
const ModelNameSet& requiredModels();
const ModelNameSet& sharedModelFiles();
const ModelNameSet& companionFiles();
// The shared models and companions with the estimator a variant asks for: "dyn-<suffix>"
// one dynamic-length estimator, "ane-<suffix>" one per bucket, anything else the default.
ModelNameSet requiredFiles(std::optional<std::string_view> veVariant = std::nullopt);
}  // namespace Supertonic3

// Bucketed synthesiser.
namespace Redudov {
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::array<int, 8> frameBuckets = {256, 384, 512, 640, 768, 896, 1024, 2048};
std::string synthesizerFile(int frames);  // "synthesizer_f<frames>.mlmodelc"
const ModelNameSet& requiredModels();
}  // namespace Redudov

namespace Dadedid {
inline constexpr std::string_view textFile = "DadedidText.mlmodelc";
inline constexpr std::string_view acousticFile = "DadedidAcoustic.mlmodelc";
inline constexpr std::string_view vocabFile = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace Dadedid

namespace LuxTts {
inline constexpr std::string_view gpuVariant = "gpu";
inline constexpr std::string_view aneVariant = "ane";
inline constexpr std::string_view tokensFile = "tokens.txt";
inline constexpr std::string_view configFile = "config.json";
inline constexpr std::string_view vocoder282File = "vocoder/Vocoder282.mlmodelc";
inline constexpr std::string_view vocoder555File = "vocoder/Vocoder555.mlmodelc";
// SONAVEL_LUXTTS_VARIANT, read on every call, trimmed and lower-cased: "gpu" or "ane",
// else none.
std::optional<std::string> variantOverride();
std::string defaultVariant();  // the override, else "gpu"
// variant must be a plain name: it is the folder of the two files.
std::string textEncoderFile(std::string_view variant);  // "<variant>/TextEncoder.mlmodelc"
std::string fmDecoderFile(std::string_view variant);    // "<variant>/FmDecoder.mlmodelc"
// The variant's two models (defaultVariant() when none), the vocoders, tokens and config.
ModelNameSet requiredFiles(std::optional<std::string_view> variant);
}  // namespace LuxTts

namespace NeuTts {
inline constexpr std::string_view prefillFile = "LM-Prefill-T768-M2048-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "LM-Decode-M2048-fp16-stateful.mlmodelc";
inline constexpr std::string_view codecFile = "NeuCodec-Decoder-fp16.mlmodelc";
inline constexpr std::string_view tokenizerFile = "tokenizer.json";
const ModelNameSet& requiredModels();
}  // namespace NeuTts

namespace Chatterbox {
inline constexpr std::string_view prefillFile = "T3-Prefill-T256-M1024-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3-Decode-M1024-fp16-stateful.mlmodelc";
inline constexpr std::string_view flowFile = "Flow-N500-fp16.mlmodelc";
inline constexpr std::string_view vocoderFile = "HiFT-T1000-fp16.mlmodelc";
inline constexpr std::string_view tablesFile = "tables/tables.safetensors";
inline constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr std::string_view tokenizerFile = "tokenizer/grapheme_mtl_merged_expanded_v1.json";
const ModelNameSet& requiredModels();
inline constexpr std::array<std::string_view, 3> auxFiles = {tablesFile, defaultVoiceFile, tokenizerFile};
}  // namespace Chatterbox

namespace ChatterboxNano {
inline constexpr std::string_view prefillFile = "T3Nano-Prefill-T512-M1536-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3Nano-Decode-M1536-fp16-stateful.mlmodelc";
inline constexpr std::string_view flowFile = "FlowMean-N500-fp16.mlmodelc";
inline constexpr std::string_view flowFileExtended = "FlowMean-N1000-fp16.mlmodelc";
inline constexpr std::string_view vocoderFile = "HiFT-T1000-fp16.mlmodelc";
inline constexpr std::string_view vocoderFileExtended = "HiFT-T2000-fp16.mlmodelc";
inline constexpr std::string_view tablesFile = "tables/tables.safetensors";
inline constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr std::string_view vocabFile = "tokenizer/vocab.json";
inline constexpr std::string_view mergesFile = "tokenizer/merges.txt";
inline constexpr std::string_view addedTokensFile = "tokenizer/added_tokens.json";
const ModelNameSet& requiredModels();  // the standard capacity
ModelNameSet requiredModels(ChatterboxNanoOutputCapacity capacity);
inline constexpr std::array<std::string_view, 5> auxFiles = {tablesFile, defaultVoiceFile, vocabFile, mergesFile,
                                                             addedTokensFile};
}  // namespace ChatterboxNano

// English grapheme-to-phoneme.
namespace G2P {
SONAVEL_MODEL_FILE(encoder, encoderFile, "G2PEncoder")
SONAVEL_MODEL_FILE(decoder, decoderFile, "G2PDecoder")
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
const ModelNameSet& requiredModels();
}  // namespace G2P

namespace MultilingualG2P {
SONAVEL_MODEL_FILE(encoder, encoderFile, "MultilingualG2PEncoder")
SONAVEL_MODEL_FILE(decoder, decoderFile, "MultilingualG2PDecoder")
const ModelNameSet& requiredModels();
}  // namespace MultilingualG2P

#undef SONAVEL_MODEL_FILE

// The names the repository's folder must hold; a variant narrows or picks the set where
// the repository has variants, and is compared exactly.
ModelNameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant);

}  // namespace ModelNames
}  // namespace sonavel
