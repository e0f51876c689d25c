#!/usr/bin/env bash
# Makes the feedback sounds of the shipped themes with sox: OUTDIR/{marimba,pop}_{start,stop}.wav.
# Mono 16-bit 48 kHz, no dither, so every build makes the same bytes.
set -euo pipefail
OUT=${1:?usage: make_sounds.sh OUTDIR}
mkdir -p "$OUT"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
SOX=(sox -D -R)
FMT=(-r 48000 -c 1 -b 16 -e signed-integer)

calc() { awk "BEGIN { print $1 }"; }

# A mallet note: the fundamental with the bar's fourth-harmonic overtone, struck and decaying.
note() {  # name frequency length
  "${SOX[@]}" -n "${FMT[@]}" "$TMP/$1.wav" synth "$3" sine "$2" sine mix "$(calc "$2 * 4")" \
    fade l 0.004 "$3" "$(calc "$3 - 0.004")" gain -n -4
}
# A pop: a short sine sweep with a fast fade.
pop() {  # name from-to length
  "${SOX[@]}" -n "${FMT[@]}" "$TMP/$1.wav" synth "$3" sine "$2" fade q 0.002 "$3" "$(calc "$3 - 0.006")" gain -n -3
}

note c5 523.25 0.16
note g5 783.99 0.22
note e5 659.25 0.16
note c5long 523.25 0.22
"${SOX[@]}" "$TMP/c5.wav" "$TMP/g5.wav" "$OUT/marimba_start.wav"
"${SOX[@]}" "$TMP/e5.wav" "$TMP/c5long.wav" "$OUT/marimba_stop.wav"

pop up 380-1100 0.07
pop down 1100-380 0.07
"${SOX[@]}" "$TMP/up.wav" "$OUT/pop_start.wav"
"${SOX[@]}" "$TMP/down.wav" "$OUT/pop_stop.wav"
