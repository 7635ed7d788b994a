"""Readings of written numbers for the grammar tests, one per input line.

  number_oracle.py en          written English numbers ("-12,345", "1999") read in the
                               library's style: short scale, "and" in the last group, "minus",
                               and four digits from 1000 to 2099 standing alone as a year
  number_oracle.py icu LANG    whole numbers (below 10^18) as ICU spells them out in LANG
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tn", "en"))
from number_words_and import words  # noqa: E402


def plain(n):
    """Below 100 the reading has no "and" either way."""
    return words(n)


def year(y):
    r = y % 100
    if r and 2000 <= y <= 2099 and r < 10:
        return "two thousand " + plain(r)
    if r:
        return plain(y // 100) + " " + (plain(r) if r >= 10 else "oh " + plain(r))
    if y % 1000:
        return plain(y // 100) + " hundred"
    return plain(y // 1000) + " thousand"


def english(written):
    negative = written[0] in "-\u2212"
    digits = written[1:] if negative else written
    grouped = "," in digits
    value = int(digits.replace(",", ""))
    if not negative and not grouped and len(digits) == 4 and 1000 <= value <= 2099:
        return year(value)
    return ("minus " if negative else "") + words(value)


def icu_reader(language):
    import icu

    rbnf = icu.RuleBasedNumberFormat(icu.URBNFRuleSetTag.SPELLOUT, icu.Locale(language))
    if language in ("ja", "zh"):
        rbnf.setDefaultRuleSet("%spellout-cardinal")

    def read(value):
        number = icu.Formattable()
        number.setInt64(value)  # a plain int would pass through a double
        return rbnf.format(number).replace("\u00ad", "")

    return read


def main():
    if sys.argv[1:] == ["en"]:
        read = english
    elif len(sys.argv) == 3 and sys.argv[1] == "icu":
        spell = icu_reader(sys.argv[2])
        read = lambda line: spell(int(line))  # noqa: E731
    else:
        sys.exit(__doc__)
    for line in sys.stdin:
        print(read(line.strip()))


if __name__ == "__main__":
    main()
