/*
 * Supplies the two inputs of the README step that ensureLayout runs through refreshReadme: the
 * text to put in a store's root, and the digests of texts it may replace. A missing README is
 * written from the first; one already there is hashed and overwritten only if the second holds its
 * digest. The two therefore change together: when the text is edited, a store keeps its old copy
 * unless the old text's digest is added to the set. Both are built once, on first use, and handed
 * out by reference.
 */
#include "tarnwick/store/store.hpp"

namespace tarnwick {

// The text goes to disk byte for byte, so an edit of even one space gives a new SHA-256 digest;
// take the digest of the old text before changing it. The whole must stay within the 65,536 bytes
// that refreshReadme reads back, or a later build could not recognise it as a shipped text.
const std::string& Store::readme() {
    // The delimiter MD lets the Markdown hold quotes, backslashes and even a closing parenthesis
    // followed by a quote without ending the literal. The heading starts right after the opening
    // parenthesis so that the file has no blank first line, and the closing delimiter stands on
    // its own line so that the file ends with a newline.
    static const std::string text = R"MD(# Quill

Personal quill store. Plain Markdown — no database, no server. Search it with
ripgrep, read it with anything.

## Layout

- `notes/<id>/` — one directory per recording. **This is what you grep.**
  `<id>.md` is the note: its front matter carries everything structured
  (including a one-line `summary` when there is one), and the body below it is
  free-form Markdown, stored and read back verbatim and never parsed, so there
  is no fixed body schema. `<id>.txt` is the verbatim transcript, `<id>.m4a`
  the audio, and `<id>.mov` is there too when the screen was recorded.
- `daily/` — day-audit rollups (not yet populated).
- `inbox/` — audio waiting to be turned into a note. The desktop app writes its
  hotkey recordings here and `quill ingest recordings` drains it; anything else
  dropped in (AirDrop, a share sheet, `cp`) is picked up the same way. It is the
  whole interface between the app and the pipeline: no daemon, no port. A
  consumed file is removed only after its audio has landed in its note's
  directory, so nothing here is the last copy of anything.
- `for-ai/` — copies of the recordings you chose for an AI app with "Add to AI
  folder" in Quillbay, so that an app such as Claude Code, Codex or Cursor can
  be given this one folder rather than the whole store. Each recording is
  copied to `for-ai/<id>/` (note and transcript; audio and video only when that
  is turned on). `for-ai/AGENTS.md` and `for-ai/CLAUDE.md` explain the folder
  to the AI app, and the hidden `for-ai/.quillbay.json` lists exactly which
  files Quillbay put there. The app keeps the copies in step and never touches
  anything else in that folder. Nothing in it is the only copy of anything, and
  every copied recording would match a search twice, so search `notes/` rather
  than the whole store.

`raw/` and `media/` are the old layout — a transcript in `raw/<id>.txt` and
audio or video in `media/<id>.<ext>`, tied to the note only by a shared id.
They appear only in a store that has not yet run `quill migrate`; a freshly
created store never gets them.

A file named `.<id>.md.broken-<timestamp>`, sitting next to the note it
replaced, is a note that could no longer be parsed (usually a hand edit that
left the front matter invalid). It was moved aside rather than overwritten
before the id was written again. The leading dot hides it from `ls`, from the
note listing and from a plain `rg` search, so a superseded note's stale
`summary:` never looks like a live one. It lies inside `notes/<id>/`, so
`find notes/ -name '*.broken-*'` finds them all: read one, salvage what is
worth keeping, then delete it. Nothing here is ever destroyed in place.

## Frontmatter fields

| Field | Meaning |
|---|---|
| `id` | Stable identifier; matches the filename. Never changes. |
| `type` | `memo`, `meeting`, `screen-session`, or `daily` |
| `source` | `voice-memos`, `hotkey`, `inbox`, or `email` |
| `captured` | ISO-8601 timestamp with offset |
| `title` | Human-readable title |
| `source_uuid` | Stable id from the source app (Voice Memos, for example). The idempotency key: ingest checks it before writing, so running ingest again on the same source item never creates a duplicate note. |
| `engine` | Which transcriber produced the text: `apple-tsrp` (Voice Memos), `nemotron-multilingual-streaming-0.6b` (this app's live recordings), `nemotron-3.5-asr-streaming-0.6b@1120ms+ggml` (the same live transcript recorded by another recorder build), `apple-speechanalyzer` (this app's earlier recordings), `nemotron-multilingual-streaming-0.6b@2240ms` (multilingual re-transcription, always with `quality: verified`), or `none` when there is no transcript yet (what ingest writes for Voice Memos without a transcript of their own). |
| `quality` | `apple`, `nemotron`, `verified` (re-transcribed locally), `pending` (no transcript yet) |
| `distilled` | Historical. `false` on every note written now — nothing sets it any more. |
| `summary` | One-line preview. Empty on every note written now; the transcript alongside it, `notes/<id>/<id>.txt`, is the text. |
| `duration_sec` | Recording length in seconds. Omitted when unknown. |
| `projects`, `people`, `topics` | Extracted entities |
| `speakers` | Optional names for the `[speaker N]` labels of the transcript, such as `'1': Ada Lovelace`. Several numbers may share a name. |
| `action_items` | Extracted tasks with `task`, `due`, `status` |
| `transcript`, `media` | Store-relative paths |

## Searching

```
rg -l "pricing" notes/          # which notes mention it, body or front matter
rg "^title:" notes/             # every title
rg "^summary:" notes/           # every summary, for a quick skim
rg -l "quality: pending" notes/ # what still needs transcribing
```

`summary` and every `action_items` task are written on one line however long
they are, so a search returns whole summaries and a phrase never falls across
a line break.

Prefer `<id>.md` over `<id>.txt` unless you specifically need verbatim wording.
)MD";
    // The static lives until the program ends, so callers may keep the reference; C++ initialises
    // it once even when several threads make the first call together.
    return text;
}

// This build of the store has shipped no earlier README, so there is no older text to
// recognise and replace: a README already in a store is either the current text or the
// user's own, and stays.
const std::set<std::string>& Store::previouslyShippedReadmeDigests() {
    // While the set is empty, the contains test in refreshReadme fails for whatever it has read,
    // so only a missing README is written. An entry must be in lowercase hex, the form the
    // computed digest is compared in.
    static const std::set<std::string> digests;
    return digests;
}

}  // namespace tarnwick
