#pragma once
// What the updater's end-to-end tests stand on: a signing key, the loopback hub serving
// org/updates/main/ over https, an installed copy, and the engine's configuration for them.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "support/hub-server.hpp"
#include "support/support.hpp"
#include "support/update-fixtures.hpp"
#include "updates/engine/update-engine.hpp"

namespace quillbay {

struct LoopbackUpdates {
    testsupport::TemporaryFolder folder;
    updatetest::SigningKey key;
    testsupport::LoopbackCertificate loopback;
    std::optional<testsupport::HubServer> hub;
    std::filesystem::path served = folder / "hub" / "org" / "updates";
    std::filesystem::path installFolder = folder / "apps" / "quillbay";
    std::string base;  // the address of served/

    explicit LoopbackUpdates(const std::string& installedVersion) {
        std::filesystem::create_directories(folder / "keys");
        std::filesystem::create_directories(served);
        key = updatetest::SigningKey::make(folder / "keys", "release");
        loopback = testsupport::makeLoopbackCertificate(folder / "keys");
        hub.emplace(folder / "hub", loopback);
        base = hub->hubURL() + "/cdn/org/updates/main/";
        updatetest::writeInstalledCopy(installFolder, installedVersion);
    }

    // A feed of one item offering version over a stand-in archive, for checks that never install it.
    void offer(const std::string& version) const {
        testsupport::writeFile(served / "archive.tar.gz", "not looked at");
        testsupport::writeFile(served / "feed.json", R"({"items": [{"version": ")" + version + R"(", "url": ")" + base +
                                                         R"(archive.tar.gz", "length": 13, "signature": ")" +
                                                         key.signBase64(served / "archive.tar.gz") + R"("}]})");
    }

    updates::UpdateEngineConfig config(const std::string& currentVersion, platform::MainQueue& queue,
                                       std::shared_ptr<platform::UserDefaults> settings = platform::UserDefaults::volatileDomain()) const {
        return {.feedURL = base + "feed.json",
                .publicKey = key.publicKeyBase64,
                .installFolder = installFolder,
                .currentVersion = currentVersion,
                .systemVersion = {12, 0, 0},
                .settings = std::move(settings),
                .http = {.proxies = platform::ProxyTable{}, .caFile = loopback.certificate.string()},
                .timeout = 30,
                .mainQueue = &queue};
    }
};

}  // namespace quillbay
