#pragma once
// Scripted StyleTTS2 stages for the tests: the eight default bundles and the bucket bundles,
// over built-in models that check and record what the chain feeds them and answer in the
// shapes the chain reads (or, when the script says so, in shapes that break it).
//
// What they compute: the text encoder gives channel 0 = the token id, channel 1 = its position;
// BERT gives d_en[c][t] = 100c + t (its token axis padded); the reference encoder gives
// refS[i] = i / 256 + the mel's first value; the sampler answers its "noise_init"; the duration
// predictor gives d[i][c] = 10i + c and logits (read through unusual strides) whose sigmoid
// sums are the scripted durations; the decoder front part gives x[c][t] = asr[0][t / 2] +
// ref[0]; the upsampler gives 150 samples x[0][t] / 1000 per front-part frame, then 50 nines.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sonavel::styletts2_testing {

struct StageScript {
    std::vector<int> durations = {1, 3, 2};  // cycled over the tokens
    std::size_t styleValues = 256;           // values the reference encoder answers
    bool bertTokenAxisOffByOne = false;      // d_en's last axis T + 1
    bool logitsOfRankTwo = false;
    bool shortFrontPart = false;             // one value short of 512 x 2F
    bool noUpsamplerOutput = false;          // the upsampler answers nothing
};

// What each stage was last given: input name to values and shape.
struct StageRecord {
    struct Input {
        std::vector<float> values;
        std::vector<std::size_t> shape;
    };
    std::mutex lock;
    std::map<std::string, std::map<std::string, Input>> inputs;  // by stage
    std::map<std::string, int> runs;                               // by stage

    Input input(const std::string& stage, const std::string& name);
    int runCount(const std::string& stage);
};

struct StageModels {
    std::shared_ptr<StageScript> script = std::make_shared<StageScript>();
    std::shared_ptr<StageRecord> record = std::make_shared<StageRecord>();

    // Registers the models under prefix (once per object).
    explicit StageModels(std::string prefix);
    // The eight default bundles in folder.
    void writeDefaults(const std::filesystem::path& folder) const;
    // The BERT and sampler bundles of bucket t.
    void writeBucket(const std::filesystem::path& folder, int t) const;

    std::string prefix;
};

}  // namespace sonavel::styletts2_testing
