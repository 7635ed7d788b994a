#pragma once
// Scripted Redudov models for the tests. The encoder answers m_p[k][j] = k / 1000 + j / 10000
// (j the token's position), logs_p = ln 0.5 and logw = ln of the scripted duration exponential
// of the token's id (-200 for an exponential of 0); a bucket model renders 256 samples of z[0][t] / 2 per frame t. Both record
// their inputs.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sonavel/tts/redudov/redudov-constants.hpp"

namespace sonavel::redudov_testing {

// The largest float whose single-precision exponential does not exceed target.
float logwFor(float target);

struct RedudovScript {
    std::map<std::int32_t, float> exponentials;  // by token id; others 1.0 (the blank 0.0001)
};

struct RedudovRecord {
    std::mutex lock;
    std::vector<std::vector<float>> latents;  // "z_p" of every bucket run, in order
    std::vector<std::vector<float>> frameMasks;
    std::vector<std::size_t> buckets;
    std::vector<std::vector<float>> tokens;  // "tokens" of every encoder run
};

struct RedudovModels {
    explicit RedudovModels(std::string prefix, RedudovVariant variant = RedudovVariant::nano);
    // The encoder and every bucket's synthesizer in folder.
    void write(const std::filesystem::path& folder) const;

    std::string prefix;
    std::shared_ptr<RedudovScript> script = std::make_shared<RedudovScript>();
    std::shared_ptr<RedudovRecord> record = std::make_shared<RedudovRecord>();
};

}  // namespace sonavel::redudov_testing
