#pragma once
// A stand-in for a program the code under test starts (xdg-open, gio): a script on a PATH
// of the test's own that records the arguments of every run.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/environment.hpp"
#include "support/support.hpp"

namespace testsupport {

class FakeProgram {
public:
    // Puts a program of this name first on PATH for the life of the object.
    explicit FakeProgram(const std::string& name);

    // The arguments of each run so far, in the order the runs ended.
    std::vector<std::vector<std::string>> runs() const;
    // Waits up to seconds for at least count runs; the runs then.
    std::vector<std::vector<std::string>> waitForRuns(std::size_t count, double seconds = 20) const;

private:
    TemporaryFolder folder_;
    std::unique_ptr<ScopedEnvironmentVariable> path_;
};

}  // namespace testsupport
