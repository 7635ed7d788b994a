/*
 * Tests for Escape during dictation, masking the modifiers so that unexamined bits cannot block
 * it.
 */
#include "dictation/escape-policy.hpp"

#include "dictation/modifier-event.hpp"

namespace dictation {

bool EscapePolicy::consume(std::uint32_t keysym, std::uint32_t modifiers, bool dictating) {
    return dictating && keysym == escapeKey && (modifiers & ModifierKey::examined) == 0;
}

}  // namespace dictation
