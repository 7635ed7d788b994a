#pragma once
// What a benchmark's figures are, printed above its table and kept in its JSON context: the
// peer each figure is held against (or that it has none), the statistic each figure is, and
// the threads the measured work runs on beside the processors this process may use (its
// affinity mask, which taskset narrows; not all the machine has). Called once at namespace
// scope, before the benchmarks run:
//   const int described = benchreport::describe("libyaml ...", "median of 9 repetitions", "1");

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/concurrency/mil-thread-pool.hpp"

namespace benchreport {

inline int describe(const std::string& peer, const std::string& statistic, const std::string& threads) {
    benchmark::AddCustomContext("peer", peer);
    benchmark::AddCustomContext("statistic", statistic);
    benchmark::AddCustomContext("threads", threads + "; processors in this process's affinity mask: " +
                                               std::to_string(platform::processorsAvailable()));
    return 0;
}

// The threads ours runs on where the model runtime's pool runs it, said without making the
// pool: a benchmark may make it only in children narrowed to fewer processors.
inline std::string modelPoolThreads() {
    const char* set = std::getenv("QUILLBAY_ML_THREADS");
    return std::string("ours: the model runtime's pool, ") +
           (set ? std::string("QUILLBAY_ML_THREADS=") + set : std::string("one thread per processor in the affinity mask (QUILLBAY_ML_THREADS unset)"));
}

}  // namespace benchreport
