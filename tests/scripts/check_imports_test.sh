#!/usr/bin/env bash
# Tests of scripts/check-imports.sh against a stand-in objdump: an exe that
# imports only the system's known DLLs passes; one that imports any other
# DLL, a system one such as version.dll included, fails and names it.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

passed=0
failed=0
expect_eq() {
    if [[ $2 == "$3" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAIL %s: expected [%s], got [%s]\n' "$1" "$3" "$2"
    fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'MZ' >"$work/patch.exe"

# An objdump that lists the DLLs named in $work/imports, as "objdump -p" does.
cat >"$work/objdump" <<'SCRIPT'
#!/bin/sh
while read -r dll; do
    printf '\tDLL Name: %s\r\n\tvma:  Hint/Ord Member-Name Bound-To\n' "$dll"
done <"$(dirname "$0")/imports"
SCRIPT
chmod +x "$work/objdump"

check() { # DLL...
    printf '%s\n' "$@" >"$work/imports"
    sh "$ROOT/scripts/check-imports.sh" "$work/patch.exe" "$work/objdump" >"$work/out" 2>&1
    echo $?
}

expect_eq "known DLLs only" "$(check KERNEL32.dll ADVAPI32.dll msvcrt.dll USER32.dll SHELL32.dll ole32.dll)" 0
expect_eq "version.dll" "$(check KERNEL32.dll VERSION.dll)" 1
expect_eq "version.dll named" "$(grep -c "VERSION.dll  <- not one of the system's known DLLs" "$work/out")" 1
expect_eq "comctl32.dll" "$(check KERNEL32.dll comctl32.dll)" 1
expect_eq "a MinGW runtime DLL" "$(check KERNEL32.dll libstdc++-6.dll)" 1
expect_eq "an API set of the universal C runtime" "$(check KERNEL32.dll api-ms-win-crt-runtime-l1-1-0.dll)" 1
expect_eq "letter case" "$(check kernel32.DLL Advapi32.Dll)" 0

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
