#include "hub-fixture.hpp"

#include <algorithm>

#include "platform/concurrency/cancellation.hpp"
#include "sonavel/shared/download/model-registry.hpp"

namespace sonavel::testing {

namespace fs = std::filesystem;

void HubFixture::SetUp() {
    fs::create_directories(hubRoot);
    sink_ = std::make_shared<platform::MemoryLogSink>();
    previousSink_ = platform::replaceSystemLogSink(sink_);
    hub.emplace(hubRoot);
    ModelRegistry::setBaseURL(hub->hubURL());
    HFClient::setOfflineMode(false);
}

void HubFixture::TearDown() {
    HFClient::setOfflineMode(false);
    platform::replaceSystemLogSink(previousSink_);
}

fs::path HubFixture::repository(Repo repo) const { return hubRoot / remotePath(repo); }

void HubFixture::serve(Repo repo, std::string_view path, std::string_view content) const {
    const fs::path file = repository(repo) / path;
    fs::create_directories(file.parent_path());
    testsupport::writeFile(file, content);
}

TransferContext HubFixture::context(std::stop_token stop) {
    TransferContext context;
    context.stop = std::move(stop);
    context.retry.sleep = [this](std::chrono::nanoseconds duration, std::stop_token stop) {
        if (stop.stop_requested()) throw platform::CancellationError();
        std::lock_guard guard(lock_);
        sleeps_.push_back(std::chrono::duration<double>(duration).count());
    };
    return context;
}

std::vector<double> HubFixture::sleeps() const {
    std::lock_guard guard(lock_);
    return sleeps_;
}

std::vector<std::string> HubFixture::logged() const {
    std::vector<std::string> messages;
    for (const auto& record : sink_->records()) messages.push_back(record.message);
    return messages;
}

bool HubFixture::wasLogged(std::string_view message) const {
    const auto messages = logged();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

std::vector<testsupport::HubRequest> HubFixture::fileRequests() {
    std::vector<testsupport::HubRequest> found;
    for (auto& request : hub->requests()) {
        if (request.path.find("/resolve/") != std::string::npos) found.push_back(std::move(request));
    }
    return found;
}

std::string patterned(size_t size, char seed) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
    return text;
}

}  // namespace sonavel::testing
