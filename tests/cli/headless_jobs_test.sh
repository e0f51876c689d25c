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

# A listing alone runs from the list jobs' library; with a file to transcribe the same listing
# comes first from the application library. Both print the same bytes, leave the same settings
# file and log the same lines (a fresh home each), and the listing maps none of the desktop,
# engine, network, credential-store or codec libraries. No session bus: with one, the settings
# load reads the API keys from the Secret Service, which maps libsecret.
strip() { sed -E 's/^\[[0-9-]+\]\[[0-9:]+\]//; s/passed in [0-9]+ ms/passed in N ms/' "$1"; }
fresh() {  # fresh NAME ARGS... -> $root/NAME/{out,err,code,libs.*} and its home
  local name=$1; shift
  local h=$root/$name
  mkdir -p -m 700 "$h/run"
  env -u DBUS_SESSION_BUS_ADDRESS HOME=$h XDG_DATA_HOME=$h/data XDG_CONFIG_HOME=$h/config \
    XDG_RUNTIME_DIR=$h/run MURVELLE_LOG= LD_DEBUG=files LD_DEBUG_OUTPUT=$h/libs \
    "$bin" "$@" >"$h/out" 2>"$h/err" </dev/null
  echo $? >"$h/code"
}
n=0
for args in "--list-models" "--list-models --json" "--list-devices"; do
  n=$((n + 1))
  fresh list$n $args
  fresh app$n $args --transcribe-file "$root/missing.wav"
  l=$root/list$n a=$root/app$n
  [[ $(cat "$l/code") -eq 0 && -s $l/out ]] || fail "$args: exit $(cat "$l/code") $(cat "$l/err")"
  cmp -s "$l/out" "$a/out" || fail "$args: the listing differs from the application's"
  diff <(strip "$l/err") <(strip "$a/err" | grep -v "^error: cannot open") >/dev/null \
    || fail "$args: standard error differs: $(diff <(strip "$l/err") <(strip "$a/err"))"
  # Neither leaves a settings file: a run without a window only reads it.
  settings=data/com.ostrel58.murvelle/settings_store.json
  [[ ! -e $l/$settings && ! -e $a/$settings ]] || fail "$args: a settings file was written"
  log=data/com.ostrel58.murvelle/logs/murvelle.log
  # Less the transcription manager's own lines: a listing builds none.
  app_log() { strip "$a/$log" | grep -vE "^error: cannot open|Idle watcher thread started|(Starting to unload|unloaded manually)"; }
  [[ -s $l/$log ]] && diff <(strip "$l/$log") <(app_log) >/dev/null \
    || fail "$args: the log differs: $(diff <(strip "$l/$log") <(app_log))"
  grep -q "libmurvelle_list_jobs.so" "$l"/libs.* || fail "$args: not run from the list jobs' library"
  loaded=$(grep -hoE "libmurvelle_app|libgtk-3|libwebkit2gtk|libonnxruntime|libav(codec|format)|libsndfile|libcurl|libpulse|libsecret|libX11|libsqlite3" "$l"/libs.* | sort -u | tr '\n' ' ')
  [[ -z $loaded ]] || fail "$args: the listing loads $loaded"
done

# In a desktop session, with a session bus and an unlocked keyring, a listing still reads no
# API key: it maps no libsecret and leaves the keyring alone.
h=$root/bus
mkdir -p -m 700 "$h/run"
"$(dirname "$0")/../settings/with_keyring.sh" env HOME="$h" XDG_DATA_HOME="$h/data" XDG_CONFIG_HOME="$h/config" \
  XDG_RUNTIME_DIR="$h/run" MURVELLE_LOG= LD_DEBUG=files LD_DEBUG_OUTPUT="$h/libs" \
  "$bin" --list-models >"$h/out" 2>"$h/err" </dev/null || fail "listing with a bus: $(cat "$h/err")"
grep -q "Available models" "$h/out" || fail "listing with a bus: no listing"
! grep -qs "libsecret" "$h"/libs.* || fail "the listing with a session bus loads libsecret"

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
