"""Reads numbers in English with "and" in the last group, one per input line (below 10^21)."""
import sys

UNITS = ("zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
         "fifteen sixteen seventeen eighteen nineteen").split()
TENS = "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split()
SCALES = ["quintillion", "quadrillion", "trillion", "billion", "million", "thousand"]


def below_hundred(n):
    if n < 20:
        return [UNITS[n]] if n else []
    return [TENS[n // 10]] + ([UNITS[n % 10]] if n % 10 else [])


def group(n):
    return ([UNITS[n // 100], "hundred"] if n >= 100 else []) + below_hundred(n % 100)


def words(n):
    if n == 0:
        return "zero"
    groups = []
    while n:
        groups.append(n % 1000)
        n //= 1000
    groups.reverse()
    out = []
    *higher, last = groups
    for value, scale in zip(higher, SCALES[len(SCALES) - len(higher):]):
        if value:
            out += group(value) + [scale]
    if last >= 100 and last % 100:
        out += [UNITS[last // 100], "hundred", "and"] + below_hundred(last % 100)
    else:
        out += group(last)
    return " ".join(out)


if __name__ == "__main__":
    for line in sys.stdin:
        print(words(int(line)))
