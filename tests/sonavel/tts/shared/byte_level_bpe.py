#!/usr/bin/python3
"""An independent byte-level BPE encoder, the oracle of the synthesisers' tokenizer tests.

    byte_level_bpe.py nano <vocab.json> <merges.txt> <added_tokens.json>
    byte_level_bpe.py neutts <tokenizer.json>

reads a JSON list of texts on standard input and prints a JSON list with the ids of each.
Both forms split text with a pattern, map each UTF-8 byte of a piece to the GPT-2 byte
character, join the lowest-ranked adjacent pair (leftmost among equals, that one occurrence)
until none is ranked, and drop symbols missing from the vocabulary. "nano" also cuts the text
at added tokens, tried at every character, longest first. The texts of the tests avoid \\v,
\\x1c-\\x1f and \\x85, where Python's \\s and ICU's differ.
"""
import json
import sys

import regex

NANO_PATTERN = r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"
NEUTTS_PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
                  r"|\s*[\r\n]+|\s+(?!\S)|\s+")


def byte_characters():
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    table = {b: chr(b) for b in printable}
    extra = 0
    for b in range(256):
        if b not in table:
            table[b] = chr(256 + extra)
            extra += 1
    return table


BYTES = byte_characters()


def merge(symbols, ranks):
    while len(symbols) > 1:
        pairs = [(ranks.get(symbols[i] + " " + symbols[i + 1]), i) for i in range(len(symbols) - 1)]
        ranked = [(rank, i) for rank, i in pairs if rank is not None]
        if not ranked:
            break
        _, at = min(ranked)
        symbols = symbols[:at] + [symbols[at] + symbols[at + 1]] + symbols[at + 2:]
    return symbols


def encode_pieces(text, pattern, ranks, vocab):
    ids = []
    for piece in regex.findall(pattern, text):
        for symbol in merge([BYTES[b] for b in piece.encode("utf-8")], ranks):
            if symbol in vocab:
                ids.append(vocab[symbol])
    return ids


def nano(vocab_path, merges_path, added_path, texts):
    vocab = json.load(open(vocab_path, encoding="utf-8"))
    ranks = {}
    kept = [line for line in open(merges_path, encoding="utf-8", newline="").read().split("\n")
            if line and not line.startswith("#")]
    for rank, line in enumerate(kept):
        ranks[line] = rank
    added = sorted(json.load(open(added_path, encoding="utf-8")).items(), key=lambda item: -len(item[0]))
    results = []
    for text in texts:
        ids, pending, at = [], "", 0
        while at < len(text):
            match = next(((content, id) for content, id in added if text.startswith(content, at)), None)
            if match is None:
                pending += text[at]
                at += 1
                continue
            ids += encode_pieces(pending, NANO_PATTERN, ranks, vocab)
            pending = ""
            ids.append(match[1])
            at += len(match[0])
        ids += encode_pieces(pending, NANO_PATTERN, ranks, vocab)
        results.append(ids)
    return results


def neutts(tokenizer_path, texts):
    document = json.load(open(tokenizer_path, encoding="utf-8"))
    vocab = {token: id for token, id in document["model"]["vocab"].items() if isinstance(id, int)}
    ranks = {}
    for rank, entry in enumerate(document["model"]["merges"]):
        if isinstance(entry, str):
            ranks[entry] = rank
        elif isinstance(entry, list) and len(entry) == 2 and all(isinstance(side, str) for side in entry):
            ranks[entry[0] + " " + entry[1]] = rank
    pattern = NEUTTS_PATTERN
    steps = document.get("pre_tokenizer") or {}
    for step in [steps] + list(steps.get("pretokenizers", [])):
        if step.get("type") == "Split" and isinstance(step.get("pattern", {}).get("Regex"), str):
            pattern = step["pattern"]["Regex"]
            break
    return [encode_pieces(text, pattern, ranks, vocab) for text in texts]


def main():
    texts = json.load(sys.stdin)
    if sys.argv[1] == "nano":
        results = nano(sys.argv[2], sys.argv[3], sys.argv[4], texts)
    else:
        results = neutts(sys.argv[2], texts)
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
