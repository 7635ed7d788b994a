#pragma once
// What the download tests stand on: a loopback hub serving repositories the test writes
// into a temporary folder, an empty models folder beside it, the download layer's log,
// and retry waits that are recorded instead of slept.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/system-log.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "support/hub-server.hpp"
#include "support/support.hpp"

namespace sonavel::testing {

class HubFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The hub-side folder of the repository.
    std::filesystem::path repository(Repo repo) const;
    // Writes a file of the repository on the hub, folders included.
    void serve(Repo repo, std::string_view path, std::string_view content) const;
    // A context on the shared client whose retries record their waits (seconds).
    TransferContext context(std::stop_token stop = {});
    std::vector<double> sleeps() const;
    // Messages logged by the download layer since SetUp, all levels.
    std::vector<std::string> logged() const;
    bool wasLogged(std::string_view message) const;
    // Requests of file bytes (the hub's resolve paths), in order.
    std::vector<testsupport::HubRequest> fileRequests();

    testsupport::TemporaryFolder folder;
    const std::filesystem::path hubRoot = folder / "hub";
    const std::filesystem::path models = folder / "models";
    std::optional<testsupport::HubServer> hub;

private:
    std::shared_ptr<platform::MemoryLogSink> sink_;
    std::shared_ptr<platform::SystemLogSink> previousSink_;
    mutable std::mutex lock_;
    std::vector<double> sleeps_;
};

// A text of the given size that differs from byte to byte.
std::string patterned(size_t size, char seed = 'a');

}  // namespace sonavel::testing
