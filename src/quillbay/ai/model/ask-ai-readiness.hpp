#pragma once
// What the Ask-AI pill is told about its recording before it is pressed: nothing special,
// still being transcribed, or without a transcript to hand over.

namespace quillbay {

enum class AskAIReadiness { unknown, transcribing, noTranscript };

}  // namespace quillbay
