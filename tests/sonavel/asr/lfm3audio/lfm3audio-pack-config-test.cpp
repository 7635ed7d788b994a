/*
 * Checks how the backbone pack config is read, validated, turned into call plans and written back.
 * The tests feed JSON text built by one helper, so that each case differs from a valid pack in a
 * single respect. Parsing alone goes through fromJson, while load adds the file access and the
 * checks on sizes, rope and stages. Failed checks surface as LFM3AudioError, and malformed JSON as
 * the reader's own JsonError.
 */
#include "sonavel/asr/lfm3audio/lfm3audio-pack-config.hpp"

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using Plan = LFM3AudioPackConfig::CallPlan;

// A valid pack with the given stages (JSON array text) and extra top-level members.
std::string pack(const std::string& stages, const std::string& extra = "", int hidden = 2048,
                 const std::string& rope = R"({"full":{"theta":1000000.0,"pairs":32},"sliding":{"theta":10000,"pairs":32},"x":{"theta":1,"pairs":1}})") {
    // The extra rope entry x and the key unknown are there to be ignored by the reader.
    // hidden_size has to stay the first key, because a later test replaces it by its position in
    // the text.
    return "{\"hidden_size\":" + std::to_string(hidden) +
           ",\"vocab_size\":65536,\"head_dim\":64,\"cache_len\":4096,\"fifo_len\":512,\"sliding_window\":512,"
           "\"rope\":" + rope + ",\"embedding\":{\"file\":\"embed.bin\",\"shape\":[65536,2048],\"unknown\":1},"
           "\"stages\":" + stages + ",\"prefill\":{\"buckets\":[1,16,64],\"pad_first\":true}," +
           "\"head\":{\"package\":\"Head.mlpackage\"}" + extra + "}";
}

const std::string twoStages = R"([{"package":"A.mlpackage","functions":[{"name":"zz","q":3,"role":"decode"}]},
  {"package":"B.mlpackage","functions":[
    {"name":"A","q":1,"role":"decode"},
    {"name":"B","q":8,"span":256,"role":"prefill"},
    {"name":"C","q":16,"role":"prefill","calls":["B","B"]},
    {"name":"D","q":1,"role":"embed"},
    {"name":"E","q":2,"role":"Decode"},
    {"name":"F","q":4,"span":null,"role":"prefill","calls":["F|G"]},
    {"name":"G","q":5,"role":"prefill","calls":["F","G"]},
    {"name":"H","q":6,"role":"prefill","calls":[]},
    {"name":"I","q":7,"role":"prefill","calls":[]}]}])";

TEST(LFM3AudioPackConfigTest, CallPlansComeFromTheLastStageFirstCallListWins) {
    const auto config = LFM3AudioPackConfig::fromJson(pack(twoStages));
    EXPECT_EQ(config.callPlans(), (std::vector<Plan>{{1, 4096, {"A", "A"}},
                                                     {8, 256, {"B", "B"}},
                                                     {4, 4096, {"F|G"}},
                                                     {6, 4096, {}}}));
    // With three stages a function without a call list has its name repeated three times.
    const auto three = LFM3AudioPackConfig::fromJson(pack(R"([{"package":"a","functions":[]},{"package":"b","functions":[]},
        {"package":"c","functions":[{"name":"dec","q":1,"role":"decode"}]}])"));
    EXPECT_EQ(three.callPlans(), (std::vector<Plan>{{1, 4096, {"dec", "dec", "dec"}}}));
}

TEST(LFM3AudioPackConfigTest, LoadingValidatesSizesRopeAndStages) {
    const testsupport::TemporaryFolder folder;
    const auto file = folder / "config.json";
    struct Case {
        std::string json;
        std::string error;  // empty: loads
    };
    const std::string invalid = "Invalid LFM3-Audio model: unexpected backbone pack config";
    // A null topk reads as absent. A width other than 2048, a rope table lacking either full or
    // sliding, and an empty stage list are each refused with the same message.
    const Case cases[] = {
        {pack(twoStages), ""},
        {pack(twoStages, ",\"topk\":null"), ""},
        {pack(twoStages, "", 1024), invalid},
        {pack(twoStages, "", 2048, R"({"full":{"theta":1,"pairs":1}})"), invalid},
        {pack(twoStages, "", 2048, R"({"sliding":{"theta":1,"pairs":1}})"), invalid},
        {pack("[]"), invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        testsupport::writeFile(file, c.json);
        try {
            const auto config = LFM3AudioPackConfig::load(file);
            // Reached when loading succeeded, so a case that expected an error fails here.
            EXPECT_EQ(c.error, "");
            EXPECT_FALSE(config.topk.has_value());
        } catch (const LFM3AudioError& error) {
            EXPECT_EQ(error.description(), c.error);
        }
    }
    // Missing keys, wrong types and broken text are the JSON reader's.
    for (const std::string& broken : {std::string("{"), pack(twoStages).replace(1, 13, "\"hidden\""),
                                      pack(twoStages, ",\"topk\":{\"k\":1,\"chunks\":2}"),
                                      pack(R"([{"package":"a","functions":[{"name":"x","q":"1","role":"decode"}]}])")}) {
        // The four texts are an unfinished object, a pack whose hidden_size key is renamed, a topk
        // without chunk_size, and a q given as a string. The renaming replaces the 13 characters
        // of the quoted key, after the opening brace.
        testsupport::writeFile(file, broken);
        EXPECT_THROW(LFM3AudioPackConfig::load(file), platform::JsonError) << broken;
    }
    try {
        LFM3AudioPackConfig::load(folder / "none" / "config.json");
        ADD_FAILURE();
    } catch (const LFM3AudioError& error) {
        // The message names the file alone, without the folder that is missing.
        EXPECT_EQ(error.description(), "LFM3-Audio model not found: config.json");
    }
}

TEST(LFM3AudioPackConfigTest, WritingMirrorsReadingKeyForKey) {
    auto config = LFM3AudioPackConfig::fromJson(pack(twoStages, ",\"topk\":{\"k\":8,\"chunks\":4,\"chunk_size\":16384}"));
    ASSERT_TRUE(config.topk);
    EXPECT_EQ(config.topk->chunkSize, 16384);
    const std::string written = config.json();
    EXPECT_EQ(LFM3AudioPackConfig::fromJson(written), config);
    const auto root = platform::JsonValue::parse(written);
    std::vector<std::string> keys;
    for (const auto& [key, value] : root.asObject()) keys.push_back(key);
    // The writer has a fixed order of its own: topk comes before head, although it was the last
    // key of the input.
    EXPECT_EQ(keys, (std::vector<std::string>{"hidden_size", "vocab_size", "head_dim", "cache_len", "fifo_len",
                                              "sliding_window", "rope", "embedding", "stages", "prefill", "topk", "head"}));
    // Function B has no call list, and the writer leaves the key out instead of writing null. The
    // span it does have is kept.
    EXPECT_EQ(root.at("stages").asArray()[1].at("functions").asArray()[1].dump(),
              R"({"name":"B","q":8,"span":256,"role":"prefill"})");
    config.topk.reset();
    EXPECT_EQ(platform::JsonValue::parse(config.json()).find("topk"), nullptr);
}

}  // namespace
}  // namespace sonavel
