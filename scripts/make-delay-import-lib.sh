#!/bin/sh
# Makes a delay-load import library for one system DLL from its ordinary
# mingw-w64 import library: every function the DLL exports is imported on
# its first call, through the C runtime's __delayLoadHelper2 (LoadLibrary
# by name), instead of by the loader when the exe starts.
#
# The patch links the DLLs that are not needed before its first instruction
# this way, so that they load only after it has restricted the library
# search to the system folder: under Wine, user32 itself imports
# version.dll, which the loader would otherwise look for beside the exe.
#
# Usage: scripts/make-delay-import-lib.sh <dll name> <import library> <output library> <nm> <dlltool>
set -eu

if [ $# -ne 5 ]; then
    echo "usage: $0 <dll name> <import library> <output library> <nm> <dlltool>" >&2
    exit 2
fi
dll=$1
import_library=$2
output=$3
nm=$4
dlltool=$5

def=$output.def
{
    echo "LIBRARY $dll"
    echo "EXPORTS"
    # "__imp__Name@N" for a stdcall function, "__imp__Name" otherwise.
    "$nm" -g --defined-only "$import_library" 2>/dev/null |
        sed -n 's/^[0-9a-fA-F]* I __imp__\(.*\)$/\1/p' | sort -u
} >"$def"
if [ "$(wc -l <"$def")" -le 2 ]; then
    echo "make-delay-import-lib: no functions found in $import_library" >&2
    exit 1
fi
# --kill-at: the DLL exports the names without their "@N".
"$dlltool" --input-def "$def" --output-delaylib "$output" --dllname "$dll" --kill-at
