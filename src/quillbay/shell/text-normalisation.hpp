#pragma once
// Connects the speech package's bridge to the normalisation library: the speech package does
// not link the library, so the application hands it the library's C functions at start-up.

namespace quillbay {

// Installs the library's C functions into TextNormalizer and SynthesisTextNormalizer.
void installTextNormalisation();

}  // namespace quillbay
