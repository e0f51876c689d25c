#!/usr/bin/env bash
# The program's files copied out of the build folder still run: the speech library, ONNX
# Runtime and the resources are found beside the executable, never where they were built.
# Without its ONNX Runtime the copy still lists and probes, and a model load says why it fails.
set -uo pipefail
build=$1 fixtures=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dest=$root/moved/murvelle
mkdir -p "$dest"
cp -a "$build/murvelle" "$build"/*.so "$build/lib" "$build/resources" "$dest/"
bin=$dest/murvelle
export HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config MURVELLE_LOG=off
unset DISPLAY LD_LIBRARY_PATH
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
run() {  # run ARGS... -> $code, $out, $err
  "$bin" "$@" >"$root/out" 2>"$root/err" </dev/null
  code=$?; out=$(cat "$root/out"); err=$(cat "$root/err")
}

# Run paths name no folder but the binary's own.
for f in "$bin" "$dest"/*.so "$dest"/lib/*.so*; do
  paths=$(readelf -d "$f" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
  [[ -z $paths || $paths != */* || $paths == '$ORIGIN'* ]] || fail "$(basename "$f") run path $paths"
  [[ $paths != *:/* ]] || fail "$(basename "$f") run path $paths"
done

run --help
[[ $code -eq 0 && -n $out ]] || fail "help: $code $err"
run --probe-backends
[[ $code -eq 0 && -z $out && -z $err ]] || fail "probe: $code $out $err"
run --list-models
[[ $code -eq 0 && $out == "Available models"* ]] || fail "list-models: $code $err"

models=$(ls -d "$XDG_DATA_HOME"/*/models)
cp -r "$fixtures/pk_tones" "$models/parakeet-tdt-0.6b-v2-int8"
wav=$fixtures/hello_world_tones.wav
MURVELLE_LOG=info run --transcribe-file "$wav" --model parakeet-tdt-0.6b-v2
[[ $code -eq 0 && $out == *$'\n'"text: hello. world!" ]] || fail "transcription: $code $out $err"
grep -q "ONNX Runtime .* loaded from $dest/lib/libonnxruntime.so.1" <<<"$err" \
  || fail "runtime not loaded from the copy: $(grep -i 'onnx runtime' <<<"$err")"

rm -r "$dest/lib/libonnxruntime.so.1"
run --list-models
[[ $code -eq 0 && $out == "Available models"* ]] || fail "list-models without ONNX Runtime: $code $err"
run --transcribe-file "$wav" --model parakeet-tdt-0.6b-v2
[[ $code -eq 1 && -z $out && $err == "error: load_model('parakeet-tdt-0.6b-v2') failed: "*"ONNX Runtime could not be loaded: "* ]] \
  || fail "load without ONNX Runtime: $code $out $err"

echo "$failures failed"
exit $((failures > 0))
