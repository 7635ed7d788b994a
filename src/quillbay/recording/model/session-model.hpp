#pragma once
// The recording session as one observable model of the view layer: a change of any of the
// session's observed fields notifies the model's observers (views redraw, the panel
// controller re-applies its frame). It is the one setter of those fields' change callbacks,
// so there is one model per session, made on the main thread and released there.

#include <memory>

#include "platform/ui/state.hpp"

namespace quillbay {

class Session;

class SessionModel : public platform::ui::ObservableObject {
public:
    explicit SessionModel(std::shared_ptr<Session> session);
    // Clears the callbacks it set.
    ~SessionModel() override;

    Session& session() const { return *session_; }
    const std::shared_ptr<Session>& shared() const { return session_; }

private:
    std::shared_ptr<Session> session_;
};

}  // namespace quillbay
