/*
 * Tests the performance report and the progress stream. The metrics are rendered as text and taken
 * through JSON and back, with and without the optional GPU figure. The emitter tests open a
 * session, report into it, end it by finishing, failing or destroying the emitter, and compare
 * what the reader got. Numbers and the way of ending are both turned into strings, so one list
 * describes a whole session.
 */
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "sonavel/shared/asr-performance-metrics.hpp"
#include "sonavel/shared/progress-emitter.hpp"

namespace sonavel {
namespace {

TEST(ASRPerformanceMetrics, SummaryHasEightFixedLines) {
    ASRPerformanceMetrics metrics{0.0123, 0.5, 0.25, 0.8, 45.67f, 512, std::nullopt};
    // Times are rounded to three decimals (0.0123 becomes 0.012) and the other figures to one
    // (45.67 becomes 45.7).
    EXPECT_EQ(metrics.summary(),
              "Performance Metrics:\n- Preprocessor: 0.012s\n- Encoder: 0.500s\n- Decoder: 0.250s\n- Total: 0.800s\n"
              "- RTFx: 45.7x real-time\n- Peak Memory: 512.0 MB\n- GPU Utilization: N/A");
    metrics.gpuUtilization = 12.34f;
    EXPECT_TRUE(metrics.summary().ends_with("\n- GPU Utilization: 12.3%"));
}

TEST(ASRPerformanceMetrics, SerialisesWithOptionalGpuUse) {
    ASRPerformanceMetrics metrics{1, 2, 3, 6, 10, 100.5f, std::nullopt};
    auto json = metrics.toJson();
    // Seven fields but six entries: an absent GPU figure leaves out its key instead of writing a
    // null.
    EXPECT_EQ(json.asObject().size(), 6u);
    EXPECT_EQ(ASRPerformanceMetrics::fromJson(platform::JsonValue::parse(json.dump())), metrics);
    metrics.gpuUtilization = 40;
    EXPECT_EQ(metrics.toJson().asObject().back().first, "gpuUtilization");
    EXPECT_EQ(ASRPerformanceMetrics::fromJson(platform::JsonValue::parse(metrics.toJson().dump())), metrics);
    EXPECT_THROW(ASRPerformanceMetrics::fromJson(platform::JsonValue::parse(R"({"preprocessorTime":1})")), platform::JsonError);
}

// Everything a stream carried until its end, with "error" standing for a failure.
std::vector<std::string> drain(const ProgressEmitter::Stream& stream) {
    std::vector<std::string> seen;
    // A failed session surfaces as an exception from next(), after the values queued before it
    // have been read.
    try {
        while (auto value = stream.next()) seen.push_back(std::to_string(*value));
        seen.push_back("end");
    } catch (const std::runtime_error& failure) {
        seen.push_back(failure.what());
    }
    return seen;
}

// Builds the list drain should return. Both use std::to_string, so 0.5 is "0.500000" on either
// side and the strings can be compared exactly.
std::vector<std::string> values(std::initializer_list<double> numbers, const char* last) {
    std::vector<std::string> out;
    for (double number : numbers) out.push_back(std::to_string(number));
    out.push_back(last);
    return out;
}

TEST(ProgressEmitter, SessionsStreamClampedProgressAndEnd) {
    ProgressEmitter emitter;
    emitter.report(0.3);  // no session yet: dropped
    emitter.finishSession();  // nothing to finish
    auto stream = emitter.ensureSession();
    EXPECT_EQ(emitter.ensureSession(), stream);  // the same stream, one opening 0.0
    emitter.report(0.5);
    emitter.report(1.7);
    emitter.report(-0.2);
    emitter.finishSession();
    emitter.report(0.9);  // after the session: dropped
    // The opening 0.0, then 0.5, 1.7 clamped to 1.0, -0.2 clamped to 0.0, and the closing 1.0 that
    // finishing adds. Nothing was read until now, so the stream has to queue its values.
    EXPECT_EQ(drain(stream), values({0.0, 0.5, 1.0, 0.0, 1.0}, "end"));

    auto next = emitter.ensureSession();
    EXPECT_FALSE(next == stream);
    // Unlike finishing, a failure adds no closing 1.0.
    emitter.failSession(std::make_exception_ptr(std::runtime_error("decoder failed")));
    EXPECT_EQ(drain(next), values({0.0}, "decoder failed"));
}

TEST(ProgressEmitter, ReportsFromAnotherThreadReachTheReader) {
    ProgressEmitter emitter;
    auto stream = emitter.ensureSession();
    std::thread worker([&] {
        for (int step = 1; step <= 1000; ++step) emitter.report(step / 1000.0);
        emitter.finishSession();
    });
    // Starting below zero lets the opening 0.0 pass the first comparison. Equal neighbours must
    // pass too, since the last report and the closing value are both 1.0.
    double last = -1;
    int count = 0;
    while (auto value = stream.next()) {
        EXPECT_GE(*value, last);
        last = *value;
        ++count;
    }
    // The loop ends once the worker finishes the session. The join must still come before the
    // emitter goes out of scope, as the worker holds it by reference.
    worker.join();
    EXPECT_EQ(count, 1002);  // the opening 0.0, 1000 reports, the closing 1.0
}

TEST(ProgressEmitter, DestroyedEmitterEndsItsStream) {
    std::optional<ProgressEmitter> emitter(std::in_place);
    auto stream = emitter->ensureSession();
    // The reader's stream outlives the emitter and ends normally, with no closing 1.0.
    emitter.reset();
    EXPECT_EQ(drain(stream), values({0.0}, "end"));
}

}  // namespace
}  // namespace sonavel
