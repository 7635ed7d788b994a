"""Frame-based diarization error rate of RTTM files, written apart from the C++ scorer.

rttm_der.py STEP COLLAR REF HYP [REF HYP ...] prints one JSON object per pair:
{"der", "confusion", "falseAlarm", "miss", "totalRefSpeech", "mapping", "optimal"}, where
"optimal" lists the same scores for every mapping of the largest total overlap (several
when totals tie; found by trying every assignment of up to 7 labels a side).
Frame f stands for f * STEP; a turn [start, end) covers the frames nearest its bounds
(halves down); COLLAR is the whole unscored width around each reference boundary; labels
are matched one to one by the largest total overlap (scipy's linear_sum_assignment).
"""
import itertools
import json
import math
import sys

import numpy as np
from scipy.optimize import linear_sum_assignment


def read_rttm(path):
    turns = []
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            fields = line.split()
            if not fields:
                continue
            assert fields[0] == "SPEAKER" and len(fields) == 10, line
            name = fields[7]
            assert name.startswith("spk"), line
            onset, duration = float(fields[3]), float(fields[4])
            turns.append((name[3:], onset, onset + duration))
    return turns


def activity(turns, labels, frames, step):
    grid = np.zeros((len(labels), frames), dtype=bool)
    for speaker, start, end in turns:
        if not start < end:
            continue
        first = min(max(math.ceil(start / step - 0.5), 0), frames)
        last = min(max(math.ceil(end / step - 0.5), 0), frames)
        grid[labels.index(speaker), first:last] = True
    return grid


def labels_of(turns):
    labels = []
    for speaker, _, _ in turns:
        if speaker not in labels:
            labels.append(speaker)
    return labels


def score(ref, hyp, step, collar):
    ref_labels, hyp_labels = labels_of(ref), labels_of(hyp)
    zero = {"der": 0.0, "confusion": 0.0, "falseAlarm": 0.0, "miss": 0.0, "totalRefSpeech": 0.0, "mapping": {}}
    if not ref_labels and not hyp_labels:
        return dict(zero, optimal=[zero])
    max_end = max([0.0] + [end for _, _, end in ref + hyp])
    frames = math.ceil(max_end / step) + 1
    r = activity(ref, ref_labels, frames, step)
    h = activity(hyp, hyp_labels, frames, step)
    overlap = h.astype(np.int64) @ r.T.astype(np.int64)
    if len(hyp_labels) and len(ref_labels):
        rows, cols = linear_sum_assignment(overlap, maximize=True)
        pairs = list(zip(rows, cols))
    else:
        pairs = []
    scored = np.ones(frames, dtype=bool)
    if collar > 0:
        for _, start, end in ref:
            if not start < end:
                continue
            for boundary in (start, end):
                first = max(0, math.floor((boundary - collar / 2) / step))
                last = min(frames, math.ceil((boundary + collar / 2) / step))
                scored[first:max(first, last)] = False

    def result_of(assignment):
        mapped = [-1] * len(hyp_labels)
        mapping = {}
        for i, j in assignment:
            if overlap[i, j] > 0:
                mapped[i] = j
                mapping[hyp_labels[i]] = ref_labels[j]
        active_ref = r.sum(axis=0)
        active_hyp = h.sum(axis=0)
        correct = np.zeros(frames, dtype=np.int64)
        for i, j in enumerate(mapped):
            if j >= 0:
                correct += h[i] & r[j]
        miss = np.maximum(active_ref - active_hyp, 0)[scored].sum()
        false_alarm = np.maximum(active_hyp - active_ref, 0)[scored].sum()
        confusion = (np.minimum(active_ref, active_hyp) - correct)[scored].sum()
        total = active_ref[scored].sum()
        out = {"confusion": float(confusion * step), "falseAlarm": float(false_alarm * step),
               "miss": float(miss * step), "totalRefSpeech": float(total * step), "mapping": mapping}
        out["der"] = (out["confusion"] + out["falseAlarm"] + out["miss"]) / out["totalRefSpeech"] \
            if out["totalRefSpeech"] > 0 else 0.0
        return out

    result = result_of(pairs)
    optimal = []
    if pairs and max(len(hyp_labels), len(ref_labels)) <= 7:
        best = sum(int(overlap[i, j]) for i, j in pairs)
        rows = range(len(hyp_labels))
        for columns in itertools.permutations(range(len(ref_labels)), min(len(hyp_labels), len(ref_labels))):
            for chosen in itertools.combinations(rows, len(columns)):
                assignment = list(zip(chosen, columns))
                if sum(int(overlap[i, j]) for i, j in assignment) == best:
                    candidate = result_of(assignment)
                    if candidate not in optimal:
                        optimal.append(candidate)
    result["optimal"] = optimal or [dict(result)]
    return result


def main():
    step, collar = float(sys.argv[1]), float(sys.argv[2])
    paths = sys.argv[3:]
    for k in range(0, len(paths), 2):
        print(json.dumps(score(read_rttm(paths[k]), read_rttm(paths[k + 1]), step, collar)))


if __name__ == "__main__":
    main()
