#include "dictation/password-field-policy.hpp"

namespace dictation {

bool PasswordFieldPolicy::refuses(const Focus& focus, bool secureInputOn, std::optional<bool> holderIsFrontmost) {
    if (focus.kind == Focus::Kind::field) return focus.subrole == secureTextFieldSubrole;
    // An unknown holder may be the frontmost application.
    return secureInputOn && holderIsFrontmost.value_or(true);
}

}  // namespace dictation
