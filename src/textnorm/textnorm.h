/* The text normalisation library's C interface. Text arguments are NUL-terminated UTF-8 and
   only read during the call; every text result is a new NUL-terminated UTF-8 block that the
   caller releases once with textnorm_free_string. A NULL or ill-formed argument gives NULL
   (false, or no effect); nothing else fails but textnorm_tn_fst, as it says. Every function
   may run on any thread. */
#ifndef TEXTNORM_TEXTNORM_H
#define TEXTNORM_TEXTNORM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Spoken English to written form: one expression; one sentence with a span limit of 16; one
   sentence with the aviation reading, a span limit (0 means 16) and a lone "second" kept
   from the ordinal reading. */
char* textnorm_normalize(const char* text);
char* textnorm_normalize_sentence(const char* text);
char* textnorm_normalize_sentence_with_options(const char* text, int32_t aviation, uint32_t max_span_tokens,
                                               int32_t lone_second_not_ordinal);

/* Written English to spoken form: one expression; one sentence with a span limit of 16. */
char* textnorm_tn_normalize(const char* text);
char* textnorm_tn_normalize_sentence(const char* text);

/* Written text to spoken form with the built-in grammar of "en", "zh", "ja", "fr", "es", "de"
   or "hi" (exactly these codes); the text as given when the grammar does not accept it. NULL,
   with one line on stderr in the process's first such call, when the grammar engine (a module
   beside the program) is missing or of another build; a later call tries it again. */
char* textnorm_tn_fst(const char* text, const char* lang);

/* The caller's own spoken-to-written phrases, process-wide, keys compared in lower case. */
void textnorm_add_rule(const char* spoken, const char* written);
bool textnorm_remove_rule(const char* spoken);
void textnorm_clear_rules(void);
size_t textnorm_rule_count(void);

/* Releases a result of the functions above; NULL is ignored. */
void textnorm_free_string(char* text);
/* A static text, never released. */
const char* textnorm_version(void);

#ifdef __cplusplus
}
#endif

#endif
