#!/usr/bin/env bash
# scripts/run in a copy of the tree with a stand-in set-up, build and program: a stale tree says
# that it builds and shows the build's output on stderr, an up-to-date one starts without
# building, and an edited source builds again. Usage: run_script_test.sh SOURCE_DIR
set -uo pipefail
src=$(realpath "$1")
failures=0
check() { if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1"; failures=$((failures + 1)); fi; }
t=$(mktemp -d); trap 'rm -rf "$t"' EXIT
mkdir -p "$t/scripts" "$t/src" "$t/ui/node_modules" "$t/build"
cp "$src/scripts/run" "$t/scripts/run"
printf '#!/bin/sh\n' >"$t/scripts/setup"
# The stand-in build writes the program and says so, as ninja's progress would.
printf '#!/bin/sh\necho "[1/1] Linking murvelle"\necho built >>"%s/builds"\nprintf "#!/bin/sh\\necho program \\"\\$@\\"\\n" >build/murvelle\nchmod +x build/murvelle\n' "$t" >"$t/scripts/build"
chmod +x "$t/scripts/setup" "$t/scripts/build"
echo a >"$t/src/a.cpp"
builds() { [ -f "$t/builds" ] && wc -l <"$t/builds" || echo 0; }

"$t/scripts/run" --x >"$t/out" 2>"$t/err"
check "a first run builds once" test "$(builds)" -eq 1
check "it says that it builds" grep -q "^run: building the program" "$t/err"
check "the build's progress is on stderr" grep -q "Linking murvelle" "$t/err"
check "stdout holds only the program's output" test "$(cat "$t/out")" = "program --x"

"$t/scripts/run" --y >"$t/out" 2>"$t/err"
check "an up-to-date tree starts without building" test "$(builds)" -eq 1
check "and says nothing" test ! -s "$t/err"
check "the program runs" test "$(cat "$t/out")" = "program --y"

touch "$t/ui/node_modules/x"
"$t/scripts/run" >/dev/null 2>&1
check "installed packages are no source" test "$(builds)" -eq 1
sleep 1; touch "$t/src/a.cpp"
"$t/scripts/run" >/dev/null 2>&1
check "an edited source builds again" test "$(builds)" -eq 2

echo "$failures failed"
[ "$failures" -eq 0 ]
