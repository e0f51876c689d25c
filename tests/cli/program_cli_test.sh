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

# Closed standard streams: the output is swallowed, and no later descriptor (a log, the
# settings file) takes the place of one of them.
home=$(mktemp -d)
closed() {  # closed WHAT ARGS...: runs with that stream closed and the others captured
  local what=$1; shift
  case $what in
    out) HOME=$home XDG_DATA_HOME=$home/data MURVELLE_LOG=off "$bin" "$@" >&- 2>"$err" </dev/null ;;
    in) HOME=$home XDG_DATA_HOME=$home/data MURVELLE_LOG=off "$bin" "$@" >"$out" 2>"$err" <&- ;;
    all) HOME=$home XDG_DATA_HOME=$home/data MURVELLE_LOG=off "$bin" "$@" >&- 2>&- <&- ;;
  esac
}
for what in out in all; do
  for args in "--help" "--list-models" "--list-models --json"; do
    # shellcheck disable=SC2086
    closed $what $args; got=$?
    if [[ $got -ne 0 ]] || { [[ $what != all ]] && [[ -s $err ]]; }; then
      echo "FAIL: $args with std$what closed -> $got"; cat "$err"; failures=$((failures + 1))
    else echo "ok: $args with std$what closed -> $got"; fi
  done
done
if grep -rlq "Available models\|is_downloading" "$home" 2>/dev/null; then
  echo "FAIL: a listing landed in a file of the data folder"; grep -rl "Available models\|is_downloading" "$home"
  failures=$((failures + 1))
fi
HOME=$home XDG_DATA_HOME=$home/data MURVELLE_LOG=off "$bin" --list-models <&- >"$out" 2>"$err"
grep -q "Available models" "$out" || { echo "FAIL: no listing with stdin closed"; failures=$((failures + 1)); }
rm -rf "$home"

"$bin" --help >"$out"
if grep -q -- "--probe-backends" "$out"; then echo "FAIL: probe option shown in help"; failures=$((failures + 1)); fi
echo "$failures failed"
[[ $failures -eq 0 ]]
