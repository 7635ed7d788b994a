#pragma once
// Connects the speech package's bridges to the normalisation library. The program calls it
// once at start-up: the recognition side has no other way in, and the synthesis side is
// then ready before any synthesiser installs it for itself.

namespace quillbay {

// Installs the library's C functions into TextNormalizer and SynthesisTextNormalizer.
void installTextNormalisation();

}  // namespace quillbay
