#!/usr/bin/env bash
# The headless jobs of the built program, end to end: the stand-in speech library's device,
# the model registry, and a scripted Parakeet model folder installed in the models folder
# that transcribes a recording of tones.
set -uo pipefail
bin=$1 fixtures=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config MURVELLE_LOG=off
unset DISPLAY
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

run() {  # run ARGS... -> $code, $out, $err
  "$bin" "$@" >"$root/out" 2>"$root/err" </dev/null
  code=$?; out=$(cat "$root/out"); err=$(cat "$root/err")
}

run --list-devices --list-models
[[ $code -eq 0 && $out == "transcribe-cpp compute devices:"$'\n'"  index=0 kind=cpu name="* ]] || fail "devices: $code $out $err"
[[ $out != *"Available models"* ]] || fail "model listing after the device listing"

run --list-models --json
[[ $code -eq 0 ]] || fail "list-models --json exit $code"
python3 -c 'import json,sys; m=json.load(sys.stdin); assert len(m) == 85, len(m); assert list(m[0])[:3] == ["id","name","description"]' <<<"$out" || fail "model json"

models=$(ls -d "$XDG_DATA_HOME"/*/models)
cp -r "$fixtures/pk_tones" "$models/parakeet-tdt-0.6b-v2-int8"
wav=$fixtures/hello_world_tones.wav

run --list-models
grep -q "^  ✓  parakeet-tdt-0.6b-v2 " <<<"$out" || fail "installed model not marked: $out"

run --transcribe-file "$wav" --model parakeet-tdt-0.6b-v2
[[ $code -eq 0 && $out == "model=parakeet-tdt-0.6b-v2 device=settings backend=onnx audio=2.00s load="*$'\n'"text: hello. world!" ]] \
  || fail "text report: $code $out $err"

run --transcribe-file "$wav" --model parakeet-tdt-0.6b-v2 --json --repeat 3
python3 -c '
import json, sys
r = json.loads(sys.stdin.read())
assert list(r) == sorted(r), list(r)
assert r["text"] == "hello. world!" and r["bound_backend"] == "onnx" and r["audio_secs"] == 2.0, r
assert len(r["transcribe_ms"]) == 3 and r["best_ms"] == min(r["transcribe_ms"]), r
' <<<"$out" || fail "json report: $code $out $err"

sox -n -r 44100 -b 16 -c 2 "$root/cd.wav" synth 0.1 sine 440
run --transcribe-file "$root/cd.wav" --model parakeet-tdt-0.6b-v2
[[ $code -eq 2 && $err == "error: expected 16 kHz mono 16-bit PCM WAV, got 44100 Hz / 2 ch / 16-bit Int" && -z $out ]] || fail "bad wav: $code $err"

run --transcribe-file "$root/missing.wav" --model parakeet-tdt-0.6b-v2
[[ $code -eq 2 && $err == "error: cannot open $root/missing.wav: "* ]] || fail "missing wav: $code $err"

# File names are bytes; what is printed of them stays UTF-8, the stray byte shown as U+FFFD.
odd=$root/odd$'\xff'
run --transcribe-file "$odd.wav" --model parakeet-tdt-0.6b-v2
[[ $code -eq 2 && $err == "error: cannot open $root/odd"$'\xef\xbf\xbd'".wav: "* ]] || fail "non-UTF-8 path: $code $err"
iconv -f UTF-8 -t UTF-8 "$root/err" >/dev/null 2>&1 || fail "error output is not UTF-8: $err"
printf 'RIFF\x24\x00\x00\x00WAVEfmt ' >"$odd.wav"  # header cut short before its format
run --transcribe-file "$odd.wav" --model parakeet-tdt-0.6b-v2
[[ $code -eq 2 && $err == "error: cannot open $root/odd"$'\xef\xbf\xbd'".wav: "* ]] || fail "damaged non-UTF-8 path: $code $err"
cp "$wav" "$odd.wav"
run --transcribe-file "$odd.wav" --model parakeet-tdt-0.6b-v2 --json
[[ $code -eq 0 && $out == *'"text":"hello. world!"'* ]] || fail "non-UTF-8 path not read: $code $out $err"

run --transcribe-file "$wav" --model no-such-model
[[ $code -eq 1 && $err == "error: load_model('no-such-model') failed: "* && -z $out ]] || fail "unknown model: $code $err"

echo "$failures failed"
exit $((failures > 0))
