/*
 * Maps each model repository, with an optional variant text, to the set of relative file and
 * folder names that must be present for it. getRequiredModelNames at the end is the dispatcher: it
 * switches on the repository, interprets the variant, and returns a copy of a set built by one of
 * the per-family namespaces above it. Fixed sets are function-local statics, built on first call
 * and handed out by reference; sets that depend on a variant or precision are built anew for each
 * call. Variant text that becomes part of a path passes a plainness check first, which throws
 * std::invalid_argument. Nothing here touches the disk or network; the only outside input is one
 * environment variable, read for LuxTts.
 */
#include "sonavel/shared/download/model-names.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/files/relative-path.hpp"
#include "sonavel/diarizer/sortformer/sortformer-config.hpp"

namespace sonavel {
namespace {

// Copies each view into an owned string, so the set does not depend on the lifetime of the text
// passed in. A name listed twice ends up in the set once.
ModelNameSet names(std::initializer_list<std::string_view> list) {
    ModelNameSet set;
    for (auto name : list) set.emplace(name);
    return set;
}

// Takes the first set by value on purpose: callers pass the shared static sets, and the merge must
// change a copy, not the static itself. Names present in both sets appear once.
ModelNameSet unite(ModelNameSet set, const ModelNameSet& more) {
    set.insert(more.begin(), more.end());
    return set;
}

// Guards text that will become a single path component. It throws instead of returning a flag, so
// a caller that goes on to build the path can rely on the text having passed
// platform::isPlainName. The what argument only serves the message.
void requirePlainName(std::string_view text, std::string_view what) {
    if (!platform::isPlainName(text)) {
        throw std::invalid_argument(fmt::format("The {} \"{}\" is not a plain name.", what, text));
    }
}

// The looser counterpart of requirePlainName, for text that may hold folders as well as a file,
// such as "v3/fp16/Sortformer_v2.mlmodelc".
void requirePlainRelativePath(std::string_view text, std::string_view what) {
    if (!platform::isPlainRelativePath(text)) {
        throw std::invalid_argument(fmt::format("The {} \"{}\" is not a plain relative path.", what, text));
    }
}

// An absent text has no prefix, so the answer is false and callers may dereference the optional
// after a true result. substr clamps its length, so a text shorter than the prefix compares
// unequal instead of throwing.
bool startsWith(std::optional<std::string_view> text, std::string_view prefix) {
    return text && text->substr(0, prefix.size()) == prefix;
}

// The size test must come first: without it the subtraction would wrap around for a text shorter
// than the suffix, and substr would throw std::out_of_range.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The unified families share the rule; only the names differ.
ModelNameSet unifiedRequiredModels(std::string_view prefix, std::optional<std::string_view> variant,
                                   const std::function<std::string(UnifiedEncoderPrecision)>& offlineEncoder) {
    // Four names are common to both families: two JSON files, the decoder and the single-step
    // joint. With the prefix "parakeet_unified" the decoder becomes
    // "parakeet_unified_decoder.mlmodelc".
    ModelNameSet set = names({"vocab.json", "metadata.json"});
    set.insert(std::string(prefix) + "_decoder.mlmodelc");
    set.insert(std::string(prefix) + "_joint_decision_single_step.mlmodelc");
    // Only a variant beginning with "offline" adds an encoder. "offline-fp16" picks fp16, while
    // plain "offline" or any other ending picks int8. Every other variant, and none at all, leaves
    // the set at the four common names with no encoder in it.
    if (startsWith(variant, "offline")) {
        set.insert(offlineEncoder(endsWith(*variant, "fp16") ? UnifiedEncoderPrecision::fp16 : UnifiedEncoderPrecision::int8));
    }
    return set;
}

}  // namespace

// Lists the precisions that parakeetEncoderPrecisionFromRawValue can recognise. A new enumerator
// has to be added here as well as to the switches below, or its text will not parse. The array is
// static, so the returned reference stays valid.
const std::array<ParakeetEncoderPrecision, 3>& allParakeetEncoderPrecisions() {
    static constexpr std::array<ParakeetEncoderPrecision, 3> all = {
        ParakeetEncoderPrecision::int8, ParakeetEncoderPrecision::int8V2, ParakeetEncoderPrecision::int4};
    return all;
}

// These texts are what a variant string is matched against, so changing one changes which variants
// callers can ask for. A value outside the enumerators gives an empty view.
std::string_view rawValue(ParakeetEncoderPrecision precision) {
    switch (precision) {
        case ParakeetEncoderPrecision::int8: return "int8";
        case ParakeetEncoderPrecision::int8V2: return "int8-v2";
        case ParakeetEncoderPrecision::int4: return "int4";
    }
    return {};
}

// Searches by comparing with rawValue, so the two directions cannot drift apart. The match is
// exact and case-sensitive: "int8-v2" gives int8V2, whereas "INT4" gives nullopt and leaves the
// choice of a fallback to the caller.
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view text) {
    for (auto precision : allParakeetEncoderPrecisions()) {
        if (rawValue(precision) == text) return precision;
    }
    return std::nullopt;
}

// The precision changes the encoder file alone; requiredModelsV3 combines the result with a
// preprocessor, decoder and joint that stay the same for all three.
std::string_view encoderFileName(ParakeetEncoderPrecision precision) {
    switch (precision) {
        case ParakeetEncoderPrecision::int8: return ModelNames::ASR::encoderFile;
        case ParakeetEncoderPrecision::int8V2: return ModelNames::ASR::encoderV2File;
        case ParakeetEncoderPrecision::int4: return ModelNames::ASR::encoderInt4File;
    }
    return {};
}

namespace ModelNames {

namespace ASR {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}
// The same set as requiredModels without the encoder file; the other three names are shared.
const ModelNameSet& requiredModelsFused() {
    static const ModelNameSet set = names({preprocessorFile, decoderFile, jointFile});
    return set;
}
// Differs from requiredModels in two ways: the encoder follows the precision, and the joint is
// jointV3File instead of jointFile. It is returned by value because its content depends on the
// argument.
ModelNameSet requiredModelsV3(ParakeetEncoderPrecision precision) {
    return names({preprocessorFile, encoderFileName(precision), decoderFile, jointV3File});
}
// The repository argument is ignored; each one gets the same vocabulary file name. That file is
// not part of the required sets above, so a caller that needs it must ask for it by this name.
std::string_view vocabulary(Repo) { return vocabularyFile; }
}  // namespace ASR

namespace TDTJa {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}
}  // namespace TDTJa

namespace CTC {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({melSpectrogramPath, audioEncoderPath});
    return set;
}
}  // namespace CTC

namespace ParakeetEOU {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({encoderFile, decoderFile, jointFile, vocab});
    return set;
}
}  // namespace ParakeetEOU

namespace NemotronStreaming {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set =
        names({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile, tokenizer, metadata});
    return set;
}
}  // namespace NemotronStreaming

namespace ParakeetUnified {
// The file name is composed by UnifiedModelFamily from a context suffix the caller supplies, so
// the finished name is checked before it is returned. A suffix that makes it more than a plain
// name ends in std::invalid_argument. The offline names below are constants and need no such
// check.
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) {
    std::string file = UnifiedModelFamily::parakeetEnglish().streamingEncoderFile(precision, contextSuffix);
    requirePlainName(file, "streaming encoder file");
    return file;
}
std::string_view offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File;
}
// The lambda turns the constant's view into an owned string, since the shared rule expects a
// function returning std::string and stores the result in the set.
ModelNameSet requiredModels(std::optional<std::string_view> variant) {
    return unifiedRequiredModels("parakeet_unified", variant,
                                 [](UnifiedEncoderPrecision precision) { return std::string(offlineEncoderFile(precision)); });
}
}  // namespace ParakeetUnified

namespace NemotronUnified {
// The variant carries no language, so the encoder name is taken from the family object for the
// automatic language. The choice between int8 and fp16 is made by the shared rule, as for the
// Parakeet family.
ModelNameSet requiredModels(std::optional<std::string_view> variant) {
    return unifiedRequiredModels("nemotron_unified", variant, [](UnifiedEncoderPrecision precision) {
        return UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::automatic).offlineEncoderFile(precision);
    });
}
}  // namespace NemotronUnified

namespace NemotronTranscribeLite {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({encoderFile, ctcHeadFile, vocabularyFile, melWindowFile, melFilterbankFile});
    return set;
}
}  // namespace NemotronTranscribeLite

namespace Canary {
// The preprocessor, projection and vocabulary are the same for each precision; only the encoder
// and decoder change. Their constants are bare model names, unlike the three file names in the
// first line, so the ".mlmodelc" ending is added at the end. A precision other than int4 and int8
// keeps the unsuffixed default pair.
ModelNameSet requiredModels(CanaryPrecision precision) {
    ModelNameSet set = names({preprocessorFile, projectionFile, vocabularyFile});
    std::string_view encoderName = encoder;
    std::string_view decoderName = decoder;
    if (precision == CanaryPrecision::int4) {
        encoderName = encoderInt4;
        decoderName = decoderInt4;
    } else if (precision == CanaryPrecision::int8) {
        encoderName = encoderInt8;
        decoderName = decoderInt8;
    }
    set.insert(std::string(encoderName) + ".mlmodelc");
    set.insert(std::string(decoderName) + ".mlmodelc");
    return set;
}
}  // namespace Canary

namespace CohereTranscribe {
// The three sets of this namespace share the encoder and vocabulary and differ only in the
// external-cache decoder: V3 here, V2 next, and the unnumbered one in the legacy set.
// getRequiredModelNames picks this one unless the variant is "v2" or "v1".
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({encoderCompiledFile, decoderCacheExternalV3CompiledFile, vocab});
    return set;
}
const ModelNameSet& requiredModelsV2() {
    static const ModelNameSet set = names({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
    return set;
}
const ModelNameSet& requiredModelsLegacy() {
    static const ModelNameSet set = names({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
    return set;
}
}  // namespace CohereTranscribe

namespace ParaformerZh {
// Asks for both the plain and the int8 file of the encoder and of the decoder, so a complete
// folder can serve either precision without another download.
const ModelNameSet& requiredModels() {
    static const ModelNameSet set =
        names({preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File});
    return set;
}
}  // namespace ParaformerZh

namespace SenseVoice {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({preprocessorFile, encoderFile});
    return set;
}
// Only the encoder depends on the precision. Absent or unrecognised text is not an error: an empty
// optional compares unequal to both literals, and the call falls through to the default set with
// encoderFile.
ModelNameSet requiredModels(std::optional<std::string_view> precision) {
    if (precision == "int8") return names({preprocessorFile, encoderInt8File});
    if (precision == "fp32") return names({preprocessorFile, encoderFp32File});
    return requiredModels();
}
}  // namespace SenseVoice

namespace LFM3Audio {
// The name is checked before the folder is put in front, because the joined path contains a slash
// and could no longer pass as a plain name. For a model called "x" the result is
// "coreml/x.mlmodelc".
std::string compiledModelFile(std::string_view name) {
    requirePlainName(name, "model name");
    return fmt::format("coreml/{}.mlmodelc", name);
}
std::string coreAIBundleFile(std::string_view name) {
    requirePlainName(name, "model name");
    return fmt::format("coreai/{}.aimodel", name);
}
// Names the files inside the bundle one by one instead of the bundle folder, so a folder lacking
// one of them does not count as complete. For "x" the first entry is "coreai/x.aimodel/main.hash".
// A bundle with another needed file requires a further entry here.
ModelNameSet coreAIBundleFiles(std::string_view name) {
    const std::string bundle = coreAIBundleFile(name);
    return {bundle + "/main.hash", bundle + "/main.mlirb", bundle + "/metadata.json"};
}
// Takes exactly the first two backbone stages and the head. The stages are indexed by hand, so a
// longer backboneStages array would not be picked up without a change here.
const ModelNameSet& languageModels() {
    static const ModelNameSet set = {compiledModelFile(backboneStages[0]), compiledModelFile(backboneStages[1]),
                                     compiledModelFile(head)};
    return set;
}
// What recognition needs apart from the language model: configuration, tokenizer, embedding and
// the audio encoder. It stands on its own because the Core AI variants use it without the Core ML
// language models that recognitionModels adds.
const ModelNameSet& sharedRecognitionModels() {
    static const ModelNameSet set = unite(names({packConfigFile, tokenizerFile, embeddingFile}), {compiledModelFile(encoder)});
    return set;
}
const ModelNameSet& recognitionModels() {
    static const ModelNameSet set = unite(sharedRecognitionModels(), languageModels());
    return set;
}
const ModelNameSet& speechCodecModels() {
    static const ModelNameSet set = unite(names({codebookFile, codecHeadFile}), {compiledModelFile(codec)});
    return set;
}
// Speech output needs the codec files plus the depth tables and the depth decoder. The codec part
// is kept separate so that the "coreai" variant can ask for it without the Core ML depth decoder.
const ModelNameSet& speechModels() {
    static const ModelNameSet set =
        unite(unite(speechCodecModels(), names({depthTablesFile})), {compiledModelFile(depthDecoder)});
    return set;
}
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = unite(recognitionModels(), speechModels());
    return set;
}
// Covers the two models that exist as Core AI bundles, the language model and the depth decoder,
// with three files each.
const ModelNameSet& coreAIRequiredModels() {
    static const ModelNameSet set = unite(coreAIBundleFiles(coreAILanguageModel), coreAIBundleFiles(coreAIDepthDecoder));
    return set;
}
// The two "coreai" variants leave out the Core ML language models, and "coreai" also leaves out
// the depth decoder and its tables. Their bundles are listed by coreAIRequiredModels, which the
// dispatcher uses for the separate Repo::lfm3AudioCoreAI, so a Core AI setup needs names from both
// repositories. Any other variant, or none, asks for the full Core ML set.
ModelNameSet requiredModels(std::optional<std::string_view> variant) {
    if (variant == "recognition") return recognitionModels();
    if (variant == "coreai") return unite(sharedRecognitionModels(), speechCodecModels());
    if (variant == "coreai-recognition") return sharedRecognitionModels();
    return requiredModels();
}
// For "recognition" the depth decoder bundle is dropped, since only speech output uses it. Other
// text gives both bundles.
ModelNameSet coreAIRequiredModels(std::optional<std::string_view> variant) {
    if (variant == "recognition") return coreAIBundleFiles(coreAILanguageModel);
    return coreAIRequiredModels();
}
}  // namespace LFM3Audio

namespace VAD {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({sileroVadFile});
    return set;
}
}  // namespace VAD

namespace FsmnVad {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({preprocessorFile, scorerFile});
    return set;
}
}  // namespace FsmnVad

namespace Diarizer {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({segmentationFile, embeddingFile});
    return set;
}
}  // namespace Diarizer

namespace OfflineDiarizer {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
    return set;
}
}  // namespace OfflineDiarizer

namespace Nemotron3 {
// Holds only the two auxiliary files, not a model. The model file is chosen through the variant in
// getRequiredModelNames, which then returns that file alone, without these assets.
const ModelNameSet& requiredAssets() {
    static const ModelNameSet set = names({silenceEmbeddingFile, preEncodeProjectionFile});
    return set;
}
}  // namespace Nemotron3

namespace CampPlus {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({preprocessorFile, modelFile});
    return set;
}
}  // namespace CampPlus

namespace CuaS1Forms {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({modelFile});
    return set;
}
}  // namespace CuaS1Forms

namespace LocalVQE {
namespace {
// The single list of version and chunk pairs that have a model file. Both allModels and the
// variant lookup walk it, so a pair missing here is neither downloaded by default nor found by its
// key.
constexpr std::pair<LocalVqeVariant, LocalVqeChunk> combinations[] = {
    {LocalVqeVariant::v13, LocalVqeChunk::realtime16ms},
    {LocalVqeVariant::v13, LocalVqeChunk::batch256ms},
    {LocalVqeVariant::v12, LocalVqeChunk::realtime16ms},
    {LocalVqeVariant::v12, LocalVqeChunk::batch256ms},
};
}  // namespace

// The version text in the stem is written out here and does not come from rawValue(variant); only
// the chunk part does. variantKey, by contrast, joins the two raw values, so a key is not a
// shortened file name.
std::string modelFile(LocalVqeVariant variant, LocalVqeChunk chunk) {
    std::string_view stem = variant == LocalVqeVariant::v13 ? "localvqe-v1.3-4.8M" : "localvqe-v1.2-1.3M";
    return fmt::format("{}-{}.mlmodelc", stem, rawValue(chunk));
}
std::string variantKey(LocalVqeVariant variant, LocalVqeChunk chunk) {
    return fmt::format("{}-{}", rawValue(variant), rawValue(chunk));
}
const ModelNameSet& allModels() {
    static const ModelNameSet set = [] {
        ModelNameSet all;
        for (auto [variant, chunk] : combinations) all.insert(modelFile(variant, chunk));
        return all;
    }();
    return set;
}
// Compares the text with the key of each known pair and returns that pair's one file. An absent or
// unknown key falls back to all the files, so a misspelt key leads to a larger download, not an
// error.
ModelNameSet requiredModels(std::optional<std::string_view> variant) {
    if (variant) {
        for (auto [version, chunk] : combinations) {
            if (variantKey(version, chunk) == *variant) return {modelFile(version, chunk)};
        }
    }
    return allModels();
}
}  // namespace LocalVQE

namespace Sortformer {
std::string_view rawValue(ModelPrecision precision) { return precision == ModelPrecision::fp16 ? "fp16" : "palettized"; }
std::optional<ModelPrecision> modelPrecisionFromRawValue(std::string_view text) {
    for (auto precision : {ModelPrecision::fp16, ModelPrecision::palettized}) {
        if (rawValue(precision) == text) return precision;
    }
    return std::nullopt;
}
// The precision is expressed by the folder and not by the file name, so the same model name occurs
// under both folders. Callers must keep the whole relative path to tell the two apart.
std::string_view subdirectory(ModelPrecision precision) {
    return precision == ModelPrecision::fp16 ? "v3/fp16" : "v3/palettized";
}

const std::array<Variant, 7>& allVariants() {
    static constexpr std::array<Variant, 7> all = {Variant::fastV2,        Variant::fastV2_1,        Variant::balancedV2,
                                                   Variant::balancedV2_1,  Variant::highContextV2,   Variant::highContextV2_1,
                                                   Variant::efficientV2_1};
    return all;
}
std::string_view name(Variant variant) {
    switch (variant) {
        case Variant::fastV2: return "Sortformer_v2";
        case Variant::fastV2_1: return "Sortformer_v2.1";
        case Variant::balancedV2: return "SortformerNvidiaLow_v2";
        case Variant::balancedV2_1: return "SortformerNvidiaLow_v2.1";
        case Variant::highContextV2: return "SortformerNvidiaHigh_v2";
        case Variant::highContextV2_1: return "SortformerNvidiaHigh_v2.1";
        case Variant::efficientV2_1: return "SortformerEfficient_v2.1";
    }
    return {};
}
// For balancedV2_1 in fp16 the result is "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc". Such a path
// is also an acceptable variant text for Repo::sortformer in getRequiredModelNames.
std::string fileName(Variant variant, ModelPrecision precision) {
    return fmt::format("{}/{}.mlmodelc", subdirectory(precision), name(variant));
}

SortformerConfig defaultConfiguration(Variant variant) { return SortformerConfig::preset(variant); }

// Compares shapes, not names: the variant and precision stored in the config play no part. The
// total input length must equal that of the preset with one left-context step and a subsampling
// factor of 8. Were a preset to have a chunk of 6 and a right context of 7, the total would have
// to be 8 * (6 + 1 + 7) = 112. Only the product counts, so a different split with the same total
// passes. The FIFO length must match the preset, and the speaker cache must be 188 for each
// variant.
bool isCompatible(Variant variant, const SortformerConfig& config) {
    const SortformerConfig expected = defaultConfiguration(variant);
    return (config.chunkLen + config.chunkLeftContext + config.chunkRightContext) * config.subsamplingFactor ==
               8 * (expected.chunkLen + 1 + expected.chunkRightContext) &&
           config.fifoLen == expected.fifoLen && config.spkcacheLen == 188;
}

std::string bundle(Variant variant, ModelPrecision precision) { return fileName(variant, precision); }
// A config without a model variant has no bundle of its own, hence nullopt. Its precision alone
// would give a folder but no file name.
std::optional<std::string> bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return fileName(*config.modelVariant, config.precision);
}
std::string offlineBundle(ModelPrecision precision) {
    return fmt::format("{}/{}.mlmodelc", subdirectory(precision), offlineModelName);
}
// One file per variant, in the precision that fileName takes by default; the other precision and
// the offline bundle are not included.
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = [] {
        ModelNameSet all;
        for (auto variant : allVariants()) all.insert(fileName(variant));
        return all;
    }();
    return set;
}
}  // namespace Sortformer

namespace LSEEND {
const std::array<Variant, 4>& allVariants() {
    static constexpr std::array<Variant, 4> all = {Variant::ami, Variant::callhome, Variant::dihard2, Variant::dihard3};
    return all;
}
std::string_view description(Variant variant) {
    switch (variant) {
        case Variant::ami: return "ls_eend_ami";
        case Variant::callhome: return "ls_eend_ch";
        case Variant::dihard2: return "ls_eend_dih2";
        case Variant::dihard3: return "ls_eend_dih3";
    }
    return {};
}
// Each variant lives in a repository of its own. The return after the switch is reached only by a
// value outside the enumerators.
Repo repo(Variant variant) {
    switch (variant) {
        case Variant::ami: return Repo::lseendAmi;
        case Variant::callhome: return Repo::lseendCallHome;
        case Variant::dihard2: return Repo::lseendDihard2;
        case Variant::dihard3: return Repo::lseendDihard3;
    }
    return Repo::lseendDihard3;
}

const std::array<StepSize, 5>& allStepSizes() {
    static constexpr std::array<StepSize, 5> all = {StepSize::step100ms, StepSize::step200ms, StepSize::step300ms,
                                                    StepSize::step400ms, StepSize::step500ms};
    return all;
}
// The range check has to precede the cast, since the cast itself accepts any integer and would
// yield a step that no table knows. 0 and 6 give nullopt.
std::optional<StepSize> stepSizeFromRawValue(int value) {
    if (value < 1 || value > 5) return std::nullopt;
    return static_cast<StepSize>(value);
}
// The raw value counts steps of 100 ms, so 3 becomes "300ms". This text serves both as the folder
// and as the ending of the file name.
std::string description(StepSize step) { return fmt::format("{}ms", rawValue(step) * 100); }

std::string name(Variant variant, StepSize step) { return fmt::format("{}_{}", description(variant), description(step)); }
// The step appears twice in the path. Variant ami with a 100 ms step gives
// "100ms/ls_eend_ami_100ms.mlmodelc".
std::string fileName(Variant variant, StepSize step) {
    return fmt::format("{}/{}.mlmodelc", description(step), name(variant, step));
}
std::vector<std::string> bundle(Variant variant, StepSize step) { return {fileName(variant, step)}; }
const std::vector<std::string>& defaultBundle() {
    static const std::vector<std::string> list = bundle(defaultVariant, defaultStep);
    return list;
}
// Every variant in every step size: 4 * 5 = 20 files. A caller that wants a single one passes it
// as the variant to getRequiredModelNames.
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = [] {
        ModelNameSet all;
        for (auto variant : allVariants()) {
            for (auto step : allStepSizes()) all.insert(fileName(variant, step));
        }
        return all;
    }();
    return set;
}
}  // namespace LSEEND

namespace KokoroAne {
// The seven Core ML stages shared by the three language sets below. Those add the vocabulary and a
// default voice, and the Zh set also the g2pwModelZh entry.
const ModelNameSet& requiredCoreMLModels() {
    static const ModelNameSet set = names({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
    return set;
}
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = unite(requiredCoreMLModels(), names({vocab, defaultVoiceFile}));
    return set;
}
const ModelNameSet& requiredModelsZh() {
    static const ModelNameSet set = unite(requiredCoreMLModels(), names({vocab, defaultVoiceFileZh, g2pwModelZh}));
    return set;
}
const ModelNameSet& requiredModelsJa() {
    static const ModelNameSet set = unite(requiredCoreMLModels(), names({vocab, defaultVoiceFileJa}));
    return set;
}
}  // namespace KokoroAne

namespace PocketTTS {
std::string_view flowlmStepFile() { return "flowlm_step.mlmodelc"; }
// Any precision other than fp16 uses the V2 file. Only the GPU placement consults this; the other
// placements have fixed files.
std::string_view flowlmStepFile(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::fp16 ? flowlmStepFile() : flowlmStepV2File;
}
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    return set;
}
ModelNameSet requiredModels(PocketTtsPrecision precision) { return requiredModels(precision, PocketTtsModelPlacement::gpu); }
// The placement decides the set first. For gpu the precision selects the flow step file; for ane
// and aneState the precision has no effect. aneState replaces the prefill, step and flow decoder
// files with the single pocketStateFile. The Mimi decoder and the constants folder are needed in
// each case.
ModelNameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu:
            return names({condPrefillFile, flowlmStepFile(precision), flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
        case PocketTtsModelPlacement::ane:
            return names({condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
        case PocketTtsModelPlacement::aneState: return names({pocketStateFile, mimiDecoderFile, constantsBinDir});
    }
    return {};
}
}  // namespace PocketTTS

namespace StyleTTS2 {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set =
        names({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile, durationPredictorFile,
               fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
    return set;
}
// The base set together with the three bucket pairs, the same pairs that bucketModels gives one at
// a time.
const ModelNameSet& allModels() {
    static const ModelNameSet set =
        unite(requiredModels(), names({bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                                       fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File}));
    return set;
}
// Returns just the BERT and sampler pair for one bucket, without the base models, so it is an
// addition to requiredModels and not a replacement. A size other than 64, 128 or 256 gives an
// empty set and no error.
ModelNameSet bucketModels(int t) {
    switch (t) {
        case 64: return names({bertT64File, fusedDiffusionSamplerT64File});
        case 128: return names({bertT128File, fusedDiffusionSamplerT128File});
        case 256: return names({bertT256File, fusedDiffusionSamplerT256File});
        default: return {};
    }
}
}  // namespace StyleTTS2

namespace Supertonic3 {
// The bucket comes before the precision: bucket 128 with the suffix "int8" appends "_L128_int8".
// Either part may be absent, and the order must match the published file names.
std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket) {
    std::string estimator(vectorEstimator);
    if (bucket) estimator += fmt::format("_L{}", *bucket);
    if (precisionSuffix) estimator += fmt::format("_{}", *precisionSuffix);
    return estimator;
}
// With neither argument the estimator lies at the top of the repository; with either one it lies
// in the variants folder. The suffix may come from a caller's variant text, so the file name is
// checked before the folder is joined to it.
std::string vectorEstimatorFile(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket) {
    if (!precisionSuffix && !bucket) return std::string(vectorEstimator) + ".mlmodelc";
    std::string file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
    requirePlainName(file, "vector estimator file");
    return fmt::format("{}/{}", variantsSubdir, file);
}
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = unite(sharedModelFiles(), {vectorEstimatorFile()});
    return set;
}
const ModelNameSet& sharedModelFiles() {
    static const ModelNameSet set = names({textEncoderFile, durationPredictorFile, vocoderFile});
    return set;
}
const ModelNameSet& companionFiles() {
    static const ModelNameSet set = names({configFile, unicodeIndexerFile});
    return set;
}
// Unlike requiredModels, this includes the configuration and the Unicode indexer. Both prefixes
// are four characters long, which is why substr(4) leaves the bare precision: "dyn-int8" asks for
// one estimator with the suffix "int8", while "ane-int8" asks for one per entry of aneBuckets.
// Other text, or none, gives the default estimator.
ModelNameSet requiredFiles(std::optional<std::string_view> veVariant) {
    ModelNameSet set = unite(sharedModelFiles(), companionFiles());
    if (startsWith(veVariant, "dyn-")) {
        set.insert(vectorEstimatorFile(veVariant->substr(4)));
    } else if (startsWith(veVariant, "ane-")) {
        for (int bucket : aneBuckets) set.insert(vectorEstimatorFile(veVariant->substr(4), bucket));
    } else {
        set.insert(vectorEstimatorFile());
    }
    return set;
}
}  // namespace Supertonic3

namespace Redudov {
// The frame count is part of the name, so 200 frames gives "synthesizer_f200.mlmodelc".
// requiredModels asks for one such file for each entry of frameBuckets, next to the single
// encoder.
std::string synthesizerFile(int frames) { return fmt::format("synthesizer_f{}.mlmodelc", frames); }
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = [] {
        ModelNameSet all = names({encoderFile});
        for (int frames : frameBuckets) all.insert(synthesizerFile(frames));
        return all;
    }();
    return set;
}
}  // namespace Redudov

namespace Dadedid {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({textFile, acousticFile, vocabFile});
    return set;
}
}  // namespace Dadedid

namespace LuxTts {
// Reads the variable on each call without caching. Surrounding white space and letter case are
// ignored. Text that then matches neither known variant counts as unset, so a typing error falls
// back to the default instead of failing.
std::optional<std::string> variantOverride() {
    const char* value = std::getenv("SONAVEL_LUXTTS_VARIANT");
    if (value == nullptr) return std::nullopt;
    std::string_view text = value;
    // The cast to unsigned char is needed because std::isspace is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes. The same applies to std::tolower below.
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    // The view still points into the environment's own storage; lowering works on this copy so
    // that the process environment is not changed.
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    if (lowered == gpuVariant || lowered == aneVariant) return lowered;
    return std::nullopt;
}
std::string defaultVariant() { return variantOverride().value_or(std::string(gpuVariant)); }
std::string textEncoderFile(std::string_view variant) {
    requirePlainName(variant, "LuxTTS variant");
    return fmt::format("{}/TextEncoder.mlmodelc", variant);
}
std::string fmDecoderFile(std::string_view variant) {
    requirePlainName(variant, "LuxTTS variant");
    return fmt::format("{}/FmDecoder.mlmodelc", variant);
}
// An explicit variant wins over the environment. The folder is settled once and used for both
// files, so the text encoder and decoder cannot come from different variants even if the
// environment changes in between. An explicit variant that is not a plain name makes
// textEncoderFile or fmDecoderFile throw; the vocoders, tokens and configuration are shared.
ModelNameSet requiredFiles(std::optional<std::string_view> variant) {
    const std::string folder = variant ? std::string(*variant) : defaultVariant();
    return unite(names({vocoder282File, vocoder555File, tokensFile, configFile}),
                 {textEncoderFile(folder), fmDecoderFile(folder)});
}
}  // namespace LuxTts

namespace NeuTts {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({prefillFile, decodeFile, codecFile});
    return set;
}
}  // namespace NeuTts

namespace Chatterbox {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({prefillFile, decodeFile, flowFile, vocoderFile});
    return set;
}
}  // namespace Chatterbox

namespace ChatterboxNano {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({prefillFile, decodeFile, flowFile, vocoderFile});
    return set;
}
// The extended capacity swaps the flow and vocoder files; prefill and decode are the same in both
// sets.
ModelNameSet requiredModels(ChatterboxNanoOutputCapacity capacity) {
    if (capacity == ChatterboxNanoOutputCapacity::extended) {
        return names({prefillFile, decodeFile, flowFileExtended, vocoderFileExtended});
    }
    return requiredModels();
}
}  // namespace ChatterboxNano

namespace G2P {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({encoderFile, decoderFile, vocabularyFile});
    return set;
}
}  // namespace G2P

namespace MultilingualG2P {
const ModelNameSet& requiredModels() {
    static const ModelNameSet set = names({encoderFile, decoderFile});
    return set;
}
}  // namespace MultilingualG2P

// Variant handling differs by repository. Most families treat unknown text as a request for their
// default, some ignore the variant, and a few use it as a path and throw when it is not plain. The
// result is a copy the caller may extend freely.
ModelNameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant) {
    switch (repo) {
        case Repo::cuaS1Forms: return CuaS1Forms::requiredModels();
        case Repo::vad: return VAD::requiredModels();
        case Repo::localVqe: return LocalVQE::requiredModels(variant);
        case Repo::parakeetV3:
            // "int4" selects the int4 encoder; an absent or unrecognised precision becomes int8
            // without notice. The Canary and Chatterbox Nano cases below follow the same pattern
            // with int4 and standard as their defaults.
            return ASR::requiredModelsV3(
                variant ? parakeetEncoderPrecisionFromRawValue(*variant).value_or(ParakeetEncoderPrecision::int8)
                        : ParakeetEncoderPrecision::int8);
        case Repo::parakeetRedux:
        case Repo::parakeetUltra:
        case Repo::phonon2:
        case Repo::phonon25:
        case Repo::bark3:
        case Repo::bark3Clean: return ASR::requiredModelsV3(ParakeetEncoderPrecision::int8);
        case Repo::parakeetV2: return ASR::requiredModels();
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b: return CTC::requiredModels();
        case Repo::senseVoiceSmall: return SenseVoice::requiredModels(variant);
        case Repo::nemotron35TranscribeLite: return NemotronTranscribeLite::requiredModels();
        case Repo::lfm3Audio: return LFM3Audio::requiredModels(variant);
        case Repo::lfm3AudioCoreAI: return LFM3Audio::coreAIRequiredModels(variant);
        case Repo::campPlus: return CampPlus::requiredModels();
        case Repo::fsmnVad: return FsmnVad::requiredModels();
        case Repo::paraformerLargeZh: return ParaformerZh::requiredModels();
        case Repo::parakeetJa: return TDTJa::requiredModels();
        case Repo::parakeetEou160:
        case Repo::parakeetEou320:
        case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
        case Repo::nemotronStreaming2240:
        case Repo::nemotronStreaming1120:
        case Repo::nemotronStreaming560: return NemotronStreaming::requiredModels();
        case Repo::parakeetUnified: return ParakeetUnified::requiredModels(variant);
        case Repo::nemotronUnified: return NemotronUnified::requiredModels(variant);
        case Repo::nemotronMultilingual:
            return names({"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                          "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"});
        case Repo::diarizer:
            return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
        case Repo::kokoro: return G2P::requiredModels();
        case Repo::kokoroAne: return KokoroAne::requiredModels();
        case Repo::kokoroAneZh: return KokoroAne::requiredModelsZh();
        case Repo::kokoroAneJa: return KokoroAne::requiredModelsJa();
        case Repo::sortformer:
        case Repo::nemotron3Diarization:
            // Here the variant is itself the relative path of the model file, extension included,
            // so it is checked as a path and returned as the only name. Without it, Sortformer
            // asks for all its variants and Nemotron3 for its two assets.
            if (!variant) return repo == Repo::sortformer ? Sortformer::requiredModels() : Nemotron3::requiredAssets();
            requirePlainRelativePath(*variant, "model file");
            return {std::string(*variant)};
        case Repo::lseendAmi:
        case Repo::lseendCallHome:
        case Repo::lseendDihard2:
        case Repo::lseendDihard3: {
            if (!variant) return LSEEND::requiredModels();
            // In contrast to the Sortformer case, the variant comes without its extension:
            // "100ms/ls_eend_ami_100ms" becomes the path that LSEEND::fileName builds. The check
            // runs on the finished path because that is what gets used.
            std::string file = std::string(*variant) + ".mlmodelc";
            requirePlainRelativePath(file, "model file");
            return {file};
        }
        case Repo::pocketTts: return PocketTTS::requiredModels();
        case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
        case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
        case Repo::cohereTranscribeCoreml:
            if (variant == "v2") return CohereTranscribe::requiredModelsV2();
            if (variant == "v1") return CohereTranscribe::requiredModelsLegacy();
            return CohereTranscribe::requiredModels();
        case Repo::canary1bV2:
            return Canary::requiredModels(variant ? canaryPrecisionFromRawValue(*variant).value_or(CanaryPrecision::int4)
                                                  : CanaryPrecision::int4);
        case Repo::styletts2:
            if (variant == "all") return StyleTTS2::allModels();
            // The three bucket variants return only their pair of files. A caller that also needs
            // the base models has to ask for them in a separate call without a variant.
            if (variant == "t64") return StyleTTS2::bucketModels(64);
            if (variant == "t128") return StyleTTS2::bucketModels(128);
            if (variant == "t256") return StyleTTS2::bucketModels(256);
            return StyleTTS2::requiredModels();
        case Repo::supertonic3: return Supertonic3::requiredFiles(variant);
        case Repo::neuTts: return NeuTts::requiredModels();
        case Repo::luxtts: return LuxTts::requiredFiles(variant);
        case Repo::redudovMicro:
        case Repo::redudovNano: return Redudov::requiredModels();
        case Repo::dadedidInt8:
        case Repo::dadedidFp32:
        case Repo::dadedidV12Int8:
        case Repo::dadedidV12Fp32: return Dadedid::requiredModels();
        case Repo::chatterbox: return Chatterbox::requiredModels();
        case Repo::chatterboxNano:
            return ChatterboxNano::requiredModels(
                variant ? chatterboxNanoOutputCapacityFromRawValue(*variant).value_or(ChatterboxNanoOutputCapacity::standard)
                        : ChatterboxNanoOutputCapacity::standard);
    }
    // Reached only when no case matches. The switch has no default label, so a compiler's switch
    // warning can point out a new Repo that lacks a case; at run time such a value throws instead
    // of passing as a repository that needs no files.
    throw std::invalid_argument(fmt::format("no model names for repository {}", static_cast<int>(repo)));
}

}  // namespace ModelNames
}  // namespace sonavel
