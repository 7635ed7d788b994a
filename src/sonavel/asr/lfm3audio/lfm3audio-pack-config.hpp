#pragma once
// The backbone pack's configuration, "assets/config.json": sizes, rotary tables, the
// embedding table, the stage packages with their functions, prefill chunking, the
// head's top-k layout, and the call plans derived from the last stage's functions.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonavel {

struct LFM3AudioPackConfig {
    struct Rope {
        double theta = 0;  // base of the rotary frequencies
        std::int64_t pairs = 0;  // frequency pairs that rotate; the rest get frequency 0
        bool operator==(const Rope&) const = default;
    };
    struct Embedding {
        std::string file;  // carried only; the loader opens the bundle's fixed file
        std::vector<std::int64_t> shape;  // [rows, width]
        bool operator==(const Embedding&) const = default;
    };
    struct Function {
        std::string name;  // inside a stage model
        std::int64_t q = 0;  // rows per call
        std::optional<std::int64_t> span;  // cache positions covered; none: cacheLen
        std::string role;  // "decode" and "prefill" take part in call plans
        std::optional<std::vector<std::string>> calls;  // function per stage; none: name in each
        bool operator==(const Function&) const = default;
    };
    struct Stage {
        std::string package;  // file name of the stage's model
        std::vector<Function> functions;
        bool operator==(const Stage&) const = default;
    };
    struct Prefill {
        std::vector<std::int64_t> buckets;  // chunk sizes of a prefill
        bool padFirst = false;  // pad the first prefill of an empty context to a bucket
        bool operator==(const Prefill&) const = default;
    };
    struct TopK {
        std::int64_t k = 0;
        std::int64_t chunks = 0;
        std::int64_t chunkSize = 0;  // index stride of the head's candidate chunks
        bool operator==(const TopK&) const = default;
    };
    struct Head {
        std::string package;
        bool operator==(const Head&) const = default;
    };
    struct CallPlan {
        std::int64_t q = 0;
        std::int64_t span = 0;
        std::vector<std::string> calls;  // one function name per stage index
        bool operator==(const CallPlan&) const = default;
    };

    std::int64_t hiddenSize = 0;  // must be 2048
    std::int64_t vocabSize = 0;
    std::int64_t headDim = 0;
    std::int64_t cacheLen = 0;
    std::int64_t fifoLen = 0;  // key history of the sliding-window layers
    std::int64_t slidingWindow = 0;
    std::map<std::string, Rope> rope;  // "full" and "sliding" at least
    Embedding embedding;
    std::vector<Stage> stages;  // pipeline order
    Prefill prefill;
    std::optional<TopK> topk;
    Head head;

    // Throws LFM3AudioError: modelNotFound (the file name) when there is no file,
    // invalidModel ("unexpected backbone pack config") when it fails validation; read
    // and JSON errors pass through.
    static LFM3AudioPackConfig load(const std::filesystem::path& file);
    // Reads without validating; throws platform::JsonError.
    static LFM3AudioPackConfig fromJson(std::string_view json);
    // Keys in the file's order, optional ones only when present.
    std::string json() const;

    // From the last stage's decode and prefill functions, the first of each call list.
    std::vector<CallPlan> callPlans() const;

    bool operator==(const LFM3AudioPackConfig&) const = default;
};

}  // namespace sonavel
