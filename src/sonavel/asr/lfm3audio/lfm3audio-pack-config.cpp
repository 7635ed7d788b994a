/*
 * Converts the backbone pack's configuration between JSON and structs and derives the call plans
 * from it. load checks that the file exists, parses it through fromJson and then tests the few
 * values the backbone cannot do without; fromJson alone accepts any values of the right type. json
 * writes the same keys back. callPlans reads only the last stage's functions, whose call lists say
 * which function runs in each stage.
 */
#include "sonavel/asr/lfm3audio/lfm3audio-pack-config.hpp"

#include <set>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"

namespace sonavel {
namespace {

using platform::JsonValue;

// Keeps order and length, so an empty array gives an empty vector and judging the length is left
// to the caller.
std::vector<std::int64_t> integers(const JsonValue& value) {
    std::vector<std::int64_t> result;
    for (const auto& element : value.asArray()) result.push_back(element.asInt64());
    return result;
}

LFM3AudioPackConfig::Function functionOf(const JsonValue& value) {
    LFM3AudioPackConfig::Function function;
    function.name = value.at("name").asString();
    function.q = value.at("q").asInt64();
    // An absent span stays unset rather than becoming 0, so that callPlans can put cacheLen in its
    // place.
    if (const auto* span = value.findPresent("span")) function.span = span->asInt64();
    function.role = value.at("role").asString();
    if (const auto* calls = value.findPresent("calls")) {
        // Made before the loop so that an empty list in the file stays distinct from a missing
        // one: only a missing one makes callPlans repeat the function's own name.
        function.calls.emplace();
        for (const auto& call : calls->asArray()) function.calls->push_back(call.asString());
    }
    return function;
}

JsonValue integersJson(const std::vector<std::int64_t>& values) {
    JsonValue::Array array;
    for (auto value : values) array.push_back(JsonValue::integer(value));
    return JsonValue::array(std::move(array));
}

}  // namespace

LFM3AudioPackConfig LFM3AudioPackConfig::fromJson(std::string_view text) {
    const JsonValue root = JsonValue::parse(text);
    LFM3AudioPackConfig config;
    config.hiddenSize = root.at("hidden_size").asInt64();
    config.vocabSize = root.at("vocab_size").asInt64();
    config.headDim = root.at("head_dim").asInt64();
    config.cacheLen = root.at("cache_len").asInt64();
    config.fifoLen = root.at("fifo_len").asInt64();
    config.slidingWindow = root.at("sliding_window").asInt64();
    for (const auto& [name, rope] : root.at("rope").asObject()) {
        config.rope[name] = {rope.at("theta").asDouble(), rope.at("pairs").asInt64()};
    }
    const auto& embedding = root.at("embedding");
    config.embedding = {embedding.at("file").asString(), integers(embedding.at("shape"))};
    // File order is kept, because a stage's position is the index that call lists refer to.
    for (const auto& stage : root.at("stages").asArray()) {
        Stage parsed{stage.at("package").asString(), {}};
        for (const auto& function : stage.at("functions").asArray()) parsed.functions.push_back(functionOf(function));
        config.stages.push_back(std::move(parsed));
    }
    const auto& prefill = root.at("prefill");
    config.prefill = {integers(prefill.at("buckets")), prefill.at("pad_first").asBool()};
    // The block may be missing as a whole, but once present it must hold all three members.
    if (const auto* topk = root.findPresent("topk")) {
        config.topk = TopK{topk->at("k").asInt64(), topk->at("chunks").asInt64(), topk->at("chunk_size").asInt64()};
    }
    config.head = {root.at("head").at("package").asString()};
    return config;
}

LFM3AudioPackConfig LFM3AudioPackConfig::load(const std::filesystem::path& file) {
    std::error_code error;
    // A lookup that fails counts as a missing file too, as the error code keeps exists from
    // throwing.
    if (!std::filesystem::exists(file, error)) throw LFM3AudioError::modelNotFound(file.filename().string());
    auto config = fromJson(platform::readFileContents(file));
    // Both rope tables are required by name, and at least one stage, without which callPlans would
    // return nothing. The embedding shape is not tested here.
    if (config.hiddenSize != 2048 || !config.rope.contains("full") || !config.rope.contains("sliding") ||
        config.stages.empty()) {
        throw LFM3AudioError::invalidModel("unexpected backbone pack config");
    }
    return config;
}

std::string LFM3AudioPackConfig::json() const {
    JsonValue::Object ropes;
    // The map iterates in name order, so "full" is written before "sliding" whatever order the
    // file had.
    for (const auto& [name, table] : rope) {
        ropes.emplace_back(name, JsonValue::object({{"theta", JsonValue::number(table.theta)},
                                                    {"pairs", JsonValue::integer(table.pairs)}}));
    }
    JsonValue::Array stageList;
    for (const auto& stage : stages) {
        JsonValue::Array functionList;
        for (const auto& function : stage.functions) {
            // Members are appended in output order, which is why the optional span goes in between
            // q and role instead of at the end. An unset one leaves no key, and reading the text
            // back leaves it unset again.
            JsonValue::Object members{{"name", JsonValue::string(function.name)}, {"q", JsonValue::integer(function.q)}};
            if (function.span) members.emplace_back("span", JsonValue::integer(*function.span));
            members.emplace_back("role", JsonValue::string(function.role));
            if (function.calls) {
                JsonValue::Array calls;
                for (const auto& call : *function.calls) calls.push_back(JsonValue::string(call));
                members.emplace_back("calls", JsonValue::array(std::move(calls)));
            }
            functionList.push_back(JsonValue::object(std::move(members)));
        }
        stageList.push_back(JsonValue::object(
            {{"package", JsonValue::string(stage.package)}, {"functions", JsonValue::array(std::move(functionList))}}));
    }
    JsonValue::Object root{
        {"hidden_size", JsonValue::integer(hiddenSize)},
        {"vocab_size", JsonValue::integer(vocabSize)},
        {"head_dim", JsonValue::integer(headDim)},
        {"cache_len", JsonValue::integer(cacheLen)},
        {"fifo_len", JsonValue::integer(fifoLen)},
        {"sliding_window", JsonValue::integer(slidingWindow)},
        {"rope", JsonValue::object(std::move(ropes))},
        {"embedding", JsonValue::object({{"file", JsonValue::string(embedding.file)}, {"shape", integersJson(embedding.shape)}})},
        {"stages", JsonValue::array(std::move(stageList))},
        {"prefill", JsonValue::object({{"buckets", integersJson(prefill.buckets)},
                                       {"pad_first", JsonValue::boolean(prefill.padFirst)}})},
    };
    // Appended after the fixed keys and before the head, so that the head stays last with or
    // without it.
    if (topk) {
        root.emplace_back("topk", JsonValue::object({{"k", JsonValue::integer(topk->k)},
                                                     {"chunks", JsonValue::integer(topk->chunks)},
                                                     {"chunk_size", JsonValue::integer(topk->chunkSize)}}));
    }
    root.emplace_back("head", JsonValue::object({{"package", JsonValue::string(head.package)}}));
    return JsonValue::object(std::move(root)).dump();
}

std::vector<LFM3AudioPackConfig::CallPlan> LFM3AudioPackConfig::callPlans() const {
    std::vector<CallPlan> plans;
    // back() on an empty vector is undefined, and fromJson can yield a configuration without
    // stages.
    if (stages.empty()) return plans;
    std::set<std::string> seen;
    for (const auto& function : stages.back().functions) {
        if (function.role != "decode" && function.role != "prefill") continue;
        // Without a call list the function's own name is used in every stage: with two stages and
        // cacheLen 1024, a decode function "f" with q 1 and no span gives the plan {1, 1024, [f,
        // f]}.
        const auto calls = function.calls ? *function.calls : std::vector<std::string>(stages.size(), function.name);
        std::string key;
        // Joins the names into one comparable key, [a, b] becoming "a|b".
        for (std::size_t i = 0; i < calls.size(); ++i) key += (i ? "|" : "") + calls[i];
        // A repeated list is dropped even if its q or span differs, so the order of functions in
        // the file decides which values the plan keeps.
        if (!seen.insert(key).second) continue;
        plans.push_back({function.q, function.span.value_or(cacheLen), calls});
    }
    return plans;
}

}  // namespace sonavel
