/* The library's C interface driven from C, built with AddressSanitizer: every result is freed
   once, so a leak, a double free or a read past a result fails the run. */
#include "textnorm/textnorm.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Shared by CHECK and expect without a lock, so only the main thread may raise it. The worker
   threads in threads() count into their own ints, which the main thread checks after joining them. */
static int failures = 0;

/* A failed check is counted and the test goes on, so code after it still runs. The do/while(0)
   wrapper makes the macro one statement that takes a semicolon, also in an unbraced if. */
#define CHECK(condition)                                                          \
    do {                                                                          \
        if (!(condition)) {                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                           \
        }                                                                         \
    } while (0)

/* Checks a result against the expected text (NULL: no result) and frees it. */
static void expect(char* result, const char* expected, const char* what) {
    if (expected == NULL) {
        if (result != NULL) {
            fprintf(stderr, "%s: expected NULL, got \"%s\"\n", what, result);
            ++failures;
        }
    } else if (result == NULL || strcmp(result, expected) != 0) {
        fprintf(stderr, "%s: expected \"%s\", got %s%s%s\n", what, expected, result ? "\"" : "",
                result ? result : "NULL", result ? "\"" : "");
        ++failures;
    }
    /* Reached on every path, also after a mismatch or with no result, so a caller hands over the
       pointer and must not use or free it again. */
    textnorm_free_string(result);
}

/* Each text is malformed in a different way or at a different place: "abc\xC3" begins as plain
   ASCII and fails only at its last byte, a lead byte with no continuation. */
static const char* const invalid_utf8[] = {"\x80", "abc\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF5\x80\x80\x80"};

/* Gives the options function the one-argument shape that the table of text functions below needs.
   With all three options 0 it must answer as textnorm_normalize_sentence does, which
   spoken_to_written compares. */
static char* sentence_with_defaults(const char* text) { return textnorm_normalize_sentence_with_options(text, 0, 0, 0); }

static void null_and_invalid_arguments(void) {
    char* (*const text_functions[])(const char*) = {textnorm_normalize, textnorm_normalize_sentence,
                                                    sentence_with_defaults, textnorm_tn_normalize,
                                                    textnorm_tn_normalize_sentence};
    size_t functions = sizeof text_functions / sizeof text_functions[0];
    for (size_t f = 0; f < functions; ++f) {
        expect(text_functions[f](NULL), NULL, "NULL text");
        for (size_t i = 0; i < sizeof invalid_utf8 / sizeof invalid_utf8[0]; ++i)
            expect(text_functions[f](invalid_utf8[i]), NULL, "invalid UTF-8");
    }
    /* textnorm_add_rule reports nothing, so the four refusals show only in the count of 0 below.
       That count needs a list that was empty before, and main runs this function ahead of those
       that add rules. */
    textnorm_add_rule(NULL, "x");
    textnorm_add_rule("x", NULL);
    textnorm_add_rule("\x80", "x");
    textnorm_add_rule("x", "\x80");
    CHECK(textnorm_rule_count() == 0);
    CHECK(!textnorm_remove_rule(NULL));
    CHECK(!textnorm_remove_rule("\x80"));
    textnorm_free_string(NULL);
}

static void spoken_to_written(void) {
    expect(textnorm_normalize("  twenty five  "), "25", "expression");
    expect(textnorm_normalize("  hello  "), "hello", "unchanged word, trimmed");
    expect(textnorm_normalize(""), "", "empty expression");
    expect(textnorm_normalize_sentence("i paid twenty five dollars for it."), "i paid $25 for it.", "sentence");
    expect(textnorm_normalize_sentence(" \t "), "", "blank sentence");
    /* With a span limit of 1 each word is read by itself, so "twenty five" gives 20 and 5 instead
       of 25. */
    expect(textnorm_normalize_sentence_with_options("twenty five", 0, 1, 0), "20 5", "span limit 1");
    expect(textnorm_normalize_sentence_with_options("one two three four five", 1, 0, 0), "12345", "aviation");
    expect(textnorm_normalize_sentence_with_options("wait a second", 0, 0, 1), "wait a second", "lone second");
    const char* sentences[] = {"i paid twenty five dollars for it.", "wait a second", "one two three four five",
                               "Hello, (world)!", "", "doctor smith owes twenty dollars"};
    for (size_t i = 0; i < sizeof sentences / sizeof sentences[0]; ++i) {
        char* plain = textnorm_normalize_sentence(sentences[i]);
        char* optioned = sentence_with_defaults(sentences[i]);
        CHECK(plain != NULL && optioned != NULL && strcmp(plain, optioned) == 0);
        textnorm_free_string(plain);
        textnorm_free_string(optioned);
    }
}

static void written_to_spoken(void) {
    expect(textnorm_tn_normalize("  $5  "), "five dollars", "expression");
    expect(textnorm_tn_normalize("  hello  "), "hello", "unchanged, trimmed");
    expect(textnorm_tn_normalize_sentence("It costs $5 today."), "It costs five dollars today.", "sentence");
    expect(textnorm_tn_normalize_sentence("  "), "", "blank sentence");
}

static void grammars(void) {
    const char* codes[] = {"en", "zh", "ja", "fr", "es", "de", "hi"};
    for (size_t i = 0; i < 7; ++i) {
        char* out = textnorm_tn_fst("7", codes[i]);
        /* Only a change from "7" is asked for, so one check serves all seven languages. The loop
           bound 7 is the length of codes and must grow with it. */
        CHECK(out != NULL && strcmp(out, "7") != 0);
        textnorm_free_string(out);
    }
    expect(textnorm_tn_fst("I have 12 apples.", "en"), "I have twelve apples.", "en grammar");
    expect(textnorm_tn_fst("りんご 3 個", "ja"), "りんご三個", "ja joined without separators");
    /* Codes match exactly: capitals, longer tags, a lone letter and the empty code are refused,
       and so is "it", which has the right shape but no grammar. */
    const char* refused[] = {"EN", "eng", "en-US", "", "e", "it"};
    for (size_t i = 0; i < 6; ++i) expect(textnorm_tn_fst("7", refused[i]), NULL, "refused code");
    expect(textnorm_tn_fst("7", NULL), NULL, "NULL code");
    expect(textnorm_tn_fst(NULL, "en"), NULL, "NULL text");
    expect(textnorm_tn_fst("\x80", "en"), NULL, "invalid text");
    expect(textnorm_tn_fst("7", "e\x80"), NULL, "invalid code");
}

static void rules_across_letter_case(void) {
    textnorm_clear_rules();
    textnorm_clear_rules();
    CHECK(textnorm_rule_count() == 0);
    textnorm_add_rule("Zeta Core", "ZetaCore");
    textnorm_add_rule("zeta core", "ZETACORE");
    CHECK(textnorm_rule_count() == 1);
    expect(textnorm_normalize("ZETA core"), "ZETACORE", "rule");
    expect(textnorm_normalize_sentence("i use zeta core daily"), "i use ZETACORE daily", "rule in a sentence");
    CHECK(textnorm_remove_rule("ZETA CORE"));
    CHECK(textnorm_rule_count() == 0);
    CHECK(!textnorm_remove_rule("zeta core"));
    expect(textnorm_normalize("zeta core"), "zeta core", "rule gone");
}

static void version(void) {
    const char* first = textnorm_version();
    CHECK(strcmp(first, "0.3.0") == 0);
    CHECK(textnorm_version() == first);
}

/* Writers change rules while readers normalise; a reader sees a rule whole or not at all. */
static void* writer(void* arg) {
    (void)arg;
    /* Both writers work on one key. Odd and even rounds swap the replacement, and every third
       round removes the rule under another letter case, so a reader may meet MT-even, MT-odd or no
       rule at all. */
    for (int i = 0; i < 300; ++i) {
        textnorm_add_rule("Moving Target", (i % 2) ? "MT-odd" : "MT-even");
        if (i % 3 == 0) textnorm_remove_rule("moving target");
    }
    return NULL;
}

static void* reader(void* arg) {
    int* bad = arg;
    /* The first call for "de" in this process, from every reader at once. */
    char* german = textnorm_tn_fst("21", "de");
    if (german == NULL || strcmp(german, "einundzwanzig") != 0) ++*bad;
    textnorm_free_string(german);
    for (int i = 0; i < 300; ++i) {
        char* out = textnorm_normalize("moving target");
        if (out == NULL || (strcmp(out, "MT-odd") != 0 && strcmp(out, "MT-even") != 0 && strcmp(out, "moving target") != 0))
            ++*bad;
        textnorm_free_string(out);
        /* No rule touches this text, so its reading must stay $25 however the list changes
           meanwhile. */
        char* fixed = textnorm_normalize_sentence("twenty five dollars");
        if (fixed == NULL || strcmp(fixed, "$25") != 0) ++*bad;
        textnorm_free_string(fixed);
    }
    return NULL;
}

static void threads(void) {
    pthread_t writers[2];
    pthread_t readers[4];
    int bad[4] = {0, 0, 0, 0};
    for (int i = 0; i < 2; ++i) pthread_create(&writers[i], NULL, writer, NULL);
    for (int i = 0; i < 4; ++i) pthread_create(&readers[i], NULL, reader, &bad[i]);
    for (int i = 0; i < 2; ++i) pthread_join(writers[i], NULL);
    for (int i = 0; i < 4; ++i) {
        pthread_join(readers[i], NULL);
        CHECK(bad[i] == 0);
    }
    /* The last round of a writer, 299, adds the rule and does not remove it, as 299 % 3 is 2, so a
       rule is still there to clear once both are joined. */
    textnorm_clear_rules();
}

int main(void) {
    null_and_invalid_arguments();
    spoken_to_written();
    written_to_spoken();
    grammars();
    rules_across_letter_case();
    version();
    threads();
    if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
    /* The count itself would not do as exit status: POSIX keeps its low eight bits, so 256
       failures would look like success. */
    return failures == 0 ? 0 : 1;
}
