#!/usr/bin/env bash
# Tests of the release zip (scripts/release.sh): signed with a throwaway
# self-signed certificate made here, its signature verifies and a changed
# byte breaks it; SHA256SUMS in the zip matches every other file; the
# guides in the zip are made from docs/users-guide.md; the signed exe runs
# a whole swap under Wine; without a certificate the release is built
# unsigned and says so; half a certificate, or a key that is not the
# certificate's, stops the script.
#
#   tests/release/signing_test.sh WINDOWS_BUILD WINE_WORK_DIR
#
# WINDOWS_BUILD is a windows preset build (the harness's helpers), and
# WINE_WORK_DIR the folder of a template WoW64 machine (tests/wine/run.py
# template). The swap runs on a WoW64 machine only: signing does not
# depend on the kind of machine. Ends with "N passed, N failed".
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PYTHON=python3
[[ -x /usr/bin/python3 ]] && PYTHON=/usr/bin/python3
if [[ $# -ne 2 ]]; then
    echo "usage: tests/release/signing_test.sh WINDOWS_BUILD WINE_WORK_DIR" >&2
    echo "0 passed, 1 failed"
    exit 1
fi
# Wine needs an absolute prefix path.
WINDOWS_BUILD=$(realpath -m "$1")
WINE_WORK=$(realpath -m "$2")
cd "$ROOT" || exit 1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
passed=0
failed=0

expect() {
    local what=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL $what"
    fi
}

refuses() {
    ! "$@"
}

# release OUT LOG [ARGS...]: scripts/release.sh with no signing settings
# from the environment, its zip unpacked into OUT/unpacked.
release() {
    local out=$1 log=$2
    shift 2
    env -u KESTOVA_SIGN_CERT -u KESTOVA_SIGN_KEY -u KESTOVA_SIGN_PASS_FILE -u KESTOVA_SIGN_CA_FILE \
        scripts/release.sh --out "$out" "$@" >"$log" 2>&1 || return 1
    mkdir -p "$out/unpacked" && (cd "$out/unpacked" && unzip -q "$out"/kestova-patch-*.zip)
}

# The sums file names every other file of the zip once, and they match.
sums_match() {
    local dir=$1
    [[ -f $dir/SHA256SUMS ]] || return 1
    (cd "$dir" && sha256sum --quiet --strict -c SHA256SUMS) >/dev/null 2>&1 || return 1
    diff <(cd "$dir" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort) \
        <(sed -E 's/^[0-9a-f]{64} \*//' "$dir/SHA256SUMS" | sort) >/dev/null
}

signature_verifies() {
    osslsigncode verify -CAfile "$WORK/cert.pem" -in "$1" >"$WORK/verify.log" 2>&1
}

# Every line of the guide's source (its title and pictures aside, which the
# text guide names otherwise) stands in USERS-GUIDE.txt, in order.
text_guide_made_from_source() {
    "$PYTHON" - docs/users-guide.md "$1" <<'EOF'
import sys
from pathlib import Path
source = Path(sys.argv[1]).read_text(encoding="utf-8").split("\n")[1:]
made = Path(sys.argv[2]).read_bytes().decode("utf-8")
if "\n" in made.replace("\r\n", ""):
    sys.exit("not Windows line ends")
made = made.split("\r\n")
at = 0
for line in source:
    if not line.strip() or "](boxes/" in line:
        continue
    while at < len(made) and made[at] != line:
        at += 1
    if at == len(made):
        sys.exit("not in order in the text guide: %r" % line)
EOF
}

echo "== a throwaway certificate"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kestova Patch throwaway signer" \
    -addext "extendedKeyUsage=codeSigning" -keyout "$WORK/key.pem" -out "$WORK/cert.pem" >/dev/null 2>&1
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Another signer" \
    -keyout "$WORK/other-key.pem" -out "$WORK/other-cert.pem" >/dev/null 2>&1
expect "openssl made the certificates" test -s "$WORK/cert.pem" -a -s "$WORK/other-key.pem"

echo "== a signed release"
SIGNED=$WORK/signed
expect "scripts/release.sh signs with --cert and --key" \
    release "$SIGNED" "$WORK/signed.log" --cert "$WORK/cert.pem" --key "$WORK/key.pem"
expect "its output says the exe is signed" grep -q '^  signed: yes' "$WORK/signed.log"
EXE=$SIGNED/unpacked/kestova-patch.exe
expect "the signed exe verifies against the certificate" signature_verifies "$EXE"
expect "the signature names the throwaway signer" grep -q 'CN=Kestova Patch throwaway signer' "$WORK/verify.log"
expect "the signed exe is not the build's own" refuses cmp -s "$EXE" build/rel-win/kestova-patch.exe
expect "SHA256SUMS matches every file of the signed zip" sums_match "$SIGNED/unpacked"
expect "the text guide is made from docs/users-guide.md" text_guide_made_from_source "$SIGNED/unpacked/USERS-GUIDE.txt"
expect "the HTML guide tells how to check the signature" grep -q 'Get-AuthenticodeSignature' \
    "$SIGNED/unpacked/USERS-GUIDE.html"

# The checks above must be able to fail: one byte of the code changed.
cp -r "$SIGNED/unpacked" "$WORK/changed"
printf '\x90' | dd of="$WORK/changed/kestova-patch.exe" bs=1 seek=2048 conv=notrunc status=none
expect "a changed byte breaks the signature" refuses signature_verifies "$WORK/changed/kestova-patch.exe"
expect "a changed byte breaks the checksum" refuses sums_match "$WORK/changed"

echo "== the signed exe runs a whole swap under Wine (WoW64)"
expect "the signed exe installs Kestova 3 beside Kestova 2 and removes it" \
    env KESTOVA_WINE_ARCH=win64 "$PYTHON" tests/wine/run.py run \
    swap_installs_kestova_3_beside_kestova_2_and_removes_it \
    --build-dir "$WINDOWS_BUILD" --work-dir "$WINE_WORK" --patch "$EXE"

echo "== an unsigned release"
UNSIGNED=$WORK/unsigned
expect "scripts/release.sh builds without a certificate" release "$UNSIGNED" "$WORK/unsigned.log"
expect "its output says the exe is not signed" grep -q '^  signed: no$' "$WORK/unsigned.log"
expect "the unsigned exe has no signature" refuses signature_verifies "$UNSIGNED/unpacked/kestova-patch.exe"
expect "the unsigned exe is the build's own" cmp -s "$UNSIGNED/unpacked/kestova-patch.exe" build/rel-win/kestova-patch.exe
expect "SHA256SUMS matches every file of the unsigned zip" sums_match "$UNSIGNED/unpacked"

echo "== signing settings that cannot work"
expect "a certificate without its key is refused" \
    refuses release "$WORK/half" "$WORK/half.log" --cert "$WORK/cert.pem"
expect "... and says why" grep -q 'needs both a certificate and a key' "$WORK/half.log"
expect "a key that is not the certificate's is refused" \
    refuses release "$WORK/mismatch" "$WORK/mismatch.log" --cert "$WORK/cert.pem" --key "$WORK/other-key.pem"
expect "... and says why" grep -qE 'could not sign|does not verify' "$WORK/mismatch.log"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
