/*
 * Reads many written forms through one grammar by joining them into batches, normalising the
 * batches in parallel and cutting each result apart again. The threads share only a counter that
 * hands out batch numbers, and each batch fills its own slots of the result, so no lock is needed.
 * Table rows are instead read one call at a time.
 */
#include "grammar-reading.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace textnorm::testing {

std::string trimmedSpaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return std::string(text);
}

void onFewThreads(std::size_t count, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next = 0;
    // hardware_concurrency may return 0 when the count is unknown; the lower bound still gives one
    // worker.
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    // Declared after the counter, so it is destroyed first and its jthreads join while the counter
    // still exists.
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
        });
}

std::vector<std::string> readInBatches(fst::Normalize normalize, const std::vector<std::string>& written) {
    constexpr std::size_t batch = 20;
    std::vector<std::string> spoken(written.size());
    // Rounds up: 45 forms give (45 + 19) / 20 = 3 batches, the last holding 5.
    onFewThreads((written.size() + batch - 1) / batch, [&](std::size_t b) {
        std::size_t start = b * batch, end = std::min(start + batch, written.size());
        std::string text;
        for (std::size_t i = start; i < end; ++i) text += (i > start ? " | " : "") + written[i];
        std::string out = normalize(text).value_or("");
        std::vector<std::string> parts;
        for (std::size_t from = 0;;) {
            std::size_t bar = out.find('|', from);
            parts.push_back(trimmedSpaces(std::string_view(out).substr(from, bar - from)));
            if (bar == std::string::npos) break;
            from = bar + 1;
        }
        // If the grammar dropped or added a bar, parts can't be matched to forms, so every slot
        // shows the whole output.
        for (std::size_t i = start; i < end; ++i)
            spoken[i] = parts.size() == end - start ? parts[i - start] : "(batch read as: " + out + ")";
    });
    return spoken;
}

void expectReadings(const std::vector<GrammarCase>& cases) {
    for (const GrammarCase& c : cases) {
        SCOPED_TRACE(std::string(c.code) + ": " + c.written);
        EXPECT_EQ(fst::normalizerFor(c.code)(c.written), c.spoken);
    }
}

}  // namespace textnorm::testing
