/*
 * Puts the update engine behind the UpdateFramework interface. A private adapter owns the engine
 * and forwards each call to it; live gathers the configuration from this build's settings, the
 * running executable's path and the host's version numbers, then hands it to ofEngine, which makes
 * the adapter. Control comes back through two effects, one asking the application to quit and one
 * spawning the relaunch helper.
 */
#include "quillbay/updates/model/update-framework.hpp"

#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/host/host-facts.hpp"
#include "platform/ui/application.hpp"

namespace quillbay {

namespace fs = std::filesystem;

namespace {

// Adds no checks or state of its own, so an error thrown by the engine's start reaches the caller
// unchanged.
class EngineFramework final : public UpdateFramework {
public:
    EngineFramework(updates::UpdateEngineConfig config, updates::UpdateEngineEffects effects, updates::UpdateDriver& driver)
        : engine_(std::move(config), std::move(effects), driver) {}

    void start() override { engine_.start(); }
    bool automaticallyChecksForUpdates() const override { return engine_.automaticallyChecksForUpdates(); }
    void setAutomaticallyChecksForUpdates(bool on) override { engine_.setAutomaticallyChecksForUpdates(on); }
    bool sessionInProgress() const override { return engine_.sessionInProgress(); }
    void checkForUpdates() override { engine_.checkForUpdates(); }
    void applicationWillTerminate() override { engine_.applicationWillTerminate(); }

private:
    updates::UpdateEngine engine_;
};

}  // namespace

std::unique_ptr<UpdateFramework> UpdateFramework::ofEngine(updates::UpdateEngineConfig config,
                                                           updates::UpdateEngineEffects effects, updates::UpdateDriver& driver) {
    return std::make_unique<EngineFramework>(std::move(config), std::move(effects), driver);
}

std::unique_ptr<UpdateFramework> UpdateFramework::live(updates::UpdateDriver& driver, const std::string& currentVersion) {
    const auto build = updates::UpdateBuildSettings::ofThisBuild();
    std::error_code error;
    // The installed copy is the folder holding bin/quillbay.
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    // Two steps up from the executable give the install folder: /opt/quillbay/bin/quillbay yields
    // /opt/quillbay.
    updates::UpdateEngineConfig config{
        .feedURL = build.feedURL,
        .publicKey = build.publicKey.value_or(""),
        .installFolder = executable.parent_path().parent_path(),
        .currentVersion = currentVersion,
        .systemVersion = platform::systemVersionNumbers(),
    };
    // Neither lambda captures anything, so both can be called long after this function has
    // returned.
    updates::UpdateEngineEffects effects{
        // The shell's quit, which a running recording may cancel.
        .requestQuit = [] { platform::ui::requestQuit(); },
        .relaunch =
            [](const fs::path& installFolder) {
                // Used only in the message below; spawnRelaunch takes the folder and this
                // process's id, and a value it returns is the problem to print.
                const fs::path next = installFolder / "bin" / "quillbay";
                // Puts the replaced copy back should the new one fail to start.
                if (const auto problem = updates::spawnRelaunch(installFolder, static_cast<int>(::getpid())))
                    std::fputs(fmt::format("could not spawn the relaunch helper ({}) — Quillbay is updated but will not "
                                           "come back on its own; reopen it from {}\n",
                                           *problem, next.string())
                                   .c_str(),
                               stderr);
            },
    };
    return ofEngine(std::move(config), std::move(effects), driver);
}

}  // namespace quillbay
