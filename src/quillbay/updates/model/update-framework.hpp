#pragma once
// What the updater asks of the update engine, as an interface so that the updater's tests
// can play the engine's callbacks themselves. The live one is the engine over this
// build's feed and key, the installed copy this process runs from and the relaunch helper.

#include <memory>

#include "updates/engine/update-engine.hpp"

namespace quillbay {

class UpdateFramework {
public:
    virtual ~UpdateFramework() = default;
    // Throws updates::UpdateEngineError when the engine cannot work.
    virtual void start() = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    // A check or an install is under way.
    virtual bool sessionInProgress() const = 0;
    virtual void checkForUpdates() = 0;
    // The application is about to quit for certain: a staged copy is swapped in and relaunched.
    virtual void applicationWillTerminate() = 0;

    static std::unique_ptr<UpdateFramework> ofEngine(updates::UpdateEngineConfig config, updates::UpdateEngineEffects effects,
                                                     updates::UpdateDriver& driver);
    // The engine of this build, telling driver: its feed and key, the installed copy this
    // process runs from, the shell's quit and the relaunch helper. currentVersion is the
    // running version.
    static std::unique_ptr<UpdateFramework> live(updates::UpdateDriver& driver, const std::string& currentVersion);
};

}  // namespace quillbay
