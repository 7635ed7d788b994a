"""Writes a unigram and bigram ARPA model estimated from a random corpus, and the natural-log
score of every word after every previous word, computed from the probabilities themselves.

usage: arpa_oracle.py MODEL.arpa SCORES.tsv SEED

The model uses add-one unigrams and absolutely discounted bigrams with back-off weights that
make every conditional distribution sum to one. Lines end in CR LF; the header, a blank line
and text after the end marker are there as a reader meets them in real files."""

import math
import random
import sys

model_path, scores_path, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(seed)
spoken = ["the", "cat", "sat", "on", "mat", "new", "york", "café", "o'neil"]
# Words of the vocabulary never said keep some mass for the back-off of every word.
words = spoken + ["zebra", "quill bay", "bay"]
corpus = [rng.choice(spoken[: rng.randint(3, len(spoken))]) for _ in range(400)]

unigram_counts = {w: 0 for w in words}
bigram_counts = {}
for i, word in enumerate(corpus):
    unigram_counts[word] += 1
    if i > 0:
        pair = (corpus[i - 1], word)
        bigram_counts[pair] = bigram_counts.get(pair, 0) + 1

total = len(corpus)
p_uni = {w: (unigram_counts[w] + 1) / (total + len(words)) for w in words}
discount = 0.5
p_bi = {}
for (prev, word), count in bigram_counts.items():
    p_bi[(prev, word)] = (count - discount) / sum(c for (p, _), c in bigram_counts.items() if p == prev)
backoff = {}
for prev in words:
    seen = [w for (p, w) in p_bi if p == prev]
    left = 1 - sum(p_bi[(prev, w)] for w in seen)
    rest = 1 - sum(p_uni[w] for w in seen)
    backoff[prev] = left / rest

lines = ["\\data\\", f"ngram 1={len(words)}", f"ngram 2={len(p_bi)}", "", "\\1-grams:"]
for w in words:
    lines.append(f"{math.log10(p_uni[w]):.9g}\t{w}\t{math.log10(backoff[w]):.9g}")
lines += ["", "\\2-grams:"]
for (prev, word), p in sorted(p_bi.items()):
    lines.append(f"{math.log10(p):.9g}\t{prev}\t{word}")
lines += ["", "\\end\\", "not a number\tafter\tthe end"]
with open(model_path, "w", encoding="utf-8", newline="") as out:
    out.write("\r\n".join(lines))

with open(scores_path, "w", encoding="utf-8") as out:
    for prev in [None] + words + ["unseen"]:
        for word in words + ["unseen"]:
            if prev is not None and (prev, word) in p_bi:
                score = math.log(p_bi[(prev, word)])
            else:
                weight = math.log(backoff[prev]) if prev in backoff else 0.0
                score = weight + (math.log(p_uni[word]) if word in p_uni else -23.026)
            out.write(f"{prev if prev is not None else '-'}\t{word}\t{score!r}\n")
