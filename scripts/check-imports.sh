#!/bin/sh
# Lists the DLLs a Windows executable imports and fails, naming the
# offender, when one is not one of the system's known DLLs. The loader
# takes a known DLL from the system folder whatever lies beside the exe;
# any other imported DLL it looks for in the exe's own folder first, where
# a DLL planted in a download folder would run inside the elevated patch
# before its first instruction. So even system DLLs that are not known ones
# (version.dll, comctl32.dll, uxtheme.dll) are loaded by the patch itself,
# by full path from the system folder, and MinGW runtime DLLs
# (libstdc++-6.dll, libgcc_s_dw2-1.dll, libwinpthread-1.dll) are linked
# statically. With --max-size=BYTES it also
# fails when the file is larger than BYTES (the release exe's size limit;
# meant for stripped files).
#
# Usage: scripts/check-imports.sh [--max-size=BYTES] <file.exe> [objdump]
set -eu

usage() {
    echo "usage: $0 [--max-size=BYTES] <file.exe> [objdump]" >&2
    exit 2
}

max_size=
case ${1:-} in
--max-size=*)
    max_size=${1#--max-size=}
    shift
    case $max_size in
    '' | *[!0-9]*) usage ;;
    esac
    ;;
esac
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    usage
fi
exe=$1
objdump=${2:-}
if [ -z "$objdump" ]; then
    for candidate in i686-w64-mingw32-objdump x86_64-w64-mingw32-objdump objdump; do
        if command -v "$candidate" >/dev/null 2>&1; then
            objdump=$candidate
            break
        fi
    done
fi
if [ -z "$objdump" ]; then
    echo "check-imports: no objdump found" >&2
    exit 2
fi
if [ ! -f "$exe" ]; then
    echo "check-imports: $exe: no such file" >&2
    exit 2
fi

headers=$("$objdump" -p "$exe") || {
    echo "check-imports: $exe: objdump could not read it" >&2
    exit 2
}
dlls=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr -d '\r' | sort -u)

# The system's known DLLs (the KnownDLLs of Windows, which the loader
# never looks for elsewhere) that a program like the patch may import, and
# ntdll.dll, which every process has loaded before its imports.
is_system_dll() {
    case $(printf '%s' "$1" | tr 'A-Z' 'a-z') in
    ntdll.dll | kernel32.dll | user32.dll | gdi32.dll | advapi32.dll | shell32.dll | shlwapi.dll | \
        ole32.dll | oleaut32.dll | comdlg32.dll | msvcrt.dll | rpcrt4.dll | setupapi.dll | imm32.dll | \
        ws2_32.dll | wldap32.dll | psapi.dll)
        return 0
        ;;
    esac
    return 1
}

status=0
echo "$exe imports:"
for dll in $dlls; do
    if is_system_dll "$dll"; then
        echo "  $dll"
    else
        echo "  $dll  <- not one of the system's known DLLs" >&2
        status=1
    fi
done
if [ -z "$dlls" ]; then
    echo "  (none)"
fi
if [ "$status" -ne 0 ]; then
    echo "check-imports: $exe imports a DLL that the loader would look for beside it first" >&2
fi

if [ -n "$max_size" ]; then
    size=$(wc -c <"$exe" | tr -d ' ')
    if [ "$size" -gt "$max_size" ]; then
        echo "check-imports: $exe is $size bytes, more than its limit of $max_size bytes" >&2
        status=1
    else
        echo "$exe: $size bytes (limit $max_size)"
    fi
fi
exit "$status"
