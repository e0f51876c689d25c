#!/usr/bin/env bash
# The built program's own streams and exit codes for help, usage errors and the probe.
set -uo pipefail
bin=$1
failures=0
out=$(mktemp); err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

expect() {  # expect CODE STREAM(out|err|none) -- ARGS...
  local code=$1 stream=$2; shift 3
  "$bin" "$@" >"$out" 2>"$err" </dev/null
  local got=$?
  local ok=1
  [[ $got -eq $code ]] || ok=0
  case $stream in
    out) [[ -s $out && ! -s $err ]] || ok=0 ;;
    err) [[ ! -s $out ]] && head -c 6 "$err" | grep -q '^error:' || ok=0 ;;
    none) [[ ! -s $out && ! -s $err ]] || ok=0 ;;
  esac
  if [[ $ok -eq 1 ]]; then echo "ok: $* -> $got"; else
    echo "FAIL: $* -> $got (want $code on $stream)"; cat "$out" "$err"; failures=$((failures + 1)); fi
}

expect 0 out -- --help
expect 0 out -- --debug -h
expect 0 out -- --help --bogus
expect 2 err -- --bogus --help
expect 2 err -- --version
expect 2 err -- -V
expect 2 err -- word
expect 2 err -- --debug --debug
expect 2 err -- --debug=1
expect 2 err -- --repeat -1
expect 2 err -- --repeat x
expect 2 err -- --repeat ""
expect 2 err -- --device-index
expect 2 err -- --model $'\xff'
# The probe writes nothing; with the stand-in speech library beside the program it succeeds,
# and a copy of the program without the library beside it cannot initialise.
expect 0 none -- --probe-backends --debug -f x.wav
lonely=$(mktemp -d); cp "$bin" "$lonely/"
bin_saved=$bin; bin=$lonely/$(basename "$bin_saved")
expect 3 none -- --probe-backends
bin=$bin_saved; rm -rf "$lonely"

"$bin" --help >"$out"
if grep -q -- "--probe-backends" "$out"; then echo "FAIL: probe option shown in help"; failures=$((failures + 1)); fi
echo "$failures failed"
[[ $failures -eq 0 ]]
