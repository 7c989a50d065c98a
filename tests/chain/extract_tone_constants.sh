#!/usr/bin/env bash
# Writes tone_constants.txt: the tone stack's two constant tables, copied row by row from the
# Markdown design document given as the argument, independently of dsp/tone_stack.cpp. Each line
# is "num" or "den", the term (b2mt stands for b^2 m t) and the six decimals exactly as written.
# Regenerate with: bash tests/chain/extract_tone_constants.sh DOCUMENT.md > tests/chain/tone_constants.txt
set -euo pipefail
if [[ $# -ne 1 || ! -r $1 ]]; then
    echo "usage: $0 DOCUMENT.md  (a readable Markdown file holding the two tables)" >&2
    exit 2
fi
LC_ALL=C.UTF-8 awk '
    /^\| Term \| `numEQ`\[0\]/ { table = "num"; rows = 0; next }
    /^\| Term \| `denEQ`\[0\]/ { table = "den"; rows = 0; next }
    table != "" && /^\|---/ { next }
    table != "" && /^\|/ {
        n = split($0, cell, "|")
        term = cell[2]
        gsub(/²/, "2", term)
        gsub(/·/, "", term)
        gsub(/ /, "", term)
        line = table " " term
        for (i = 3; i <= 8; ++i) { v = cell[i]; gsub(/ /, "", v); line = line " " v }
        if (n != 9) { print "malformed row: " $0 > "/dev/stderr"; exit 1 }
        print line
        ++rows; ++total
        next
    }
    table != "" { table = "" }
    END { if (total != 27) { print "expected 27 rows, found " total > "/dev/stderr"; exit 1 } }
' "$1"
