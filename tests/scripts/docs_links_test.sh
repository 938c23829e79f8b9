#!/usr/bin/env bash
# Tests of the documents' links: every relative link of README.md and
# docs/*.md names a file of the repository and, after a "#", a heading of
# that file (as GitHub makes a heading's anchor); README.md stays short
# (about 150 lines) and holds the two set-up commands; no document keeps a
# table of runs by commit. The checks are also run against broken links,
# which they must reject.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PYTHON=python3
[[ -x /usr/bin/python3 ]] && PYTHON=/usr/bin/python3
cd "$ROOT" || exit 1

"$PYTHON" - <<'EOF'
import re
import sys
from pathlib import Path

passed = failed = 0


def expect(condition, what):
    global passed, failed
    if condition:
        passed += 1
    else:
        failed += 1
        print("FAIL " + what)


LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def without_code(text):
    """The text without fenced code blocks and code spans."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)
    return re.sub(r"`[^`\n]*`", "", text)


def anchor(heading):
    """GitHub's anchor of a heading: small letters, blanks to hyphens,
    punctuation other than hyphens and underscores dropped."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors_of(text):
    found, seen = set(), {}
    for match in re.finditer(r"^#{1,6} (.+)$", without_code(text), re.M):
        base = anchor(match.group(1))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else "%s-%d" % (base, count))
    return found


def broken_links(path, text):
    """The relative links of TEXT (a file at PATH) that lead nowhere."""
    broken = []
    for match in LINK.finditer(without_code(text)):
        target = match.group(1)
        if re.match(r"[a-z]+:", target):
            continue
        file_part, _, fragment = target.partition("#")
        goal = (path.parent / file_part).resolve() if file_part else path.resolve()
        if not goal.exists():
            broken.append(target)
        elif fragment and (goal.suffix != ".md" or fragment not in anchors_of(goal.read_text(encoding="utf-8"))):
            broken.append(target)
    return broken


documents = [Path("README.md")] + sorted(Path("docs").glob("*.md"))
for name in ("users-guide.md", "design.md", "testing.md", "figures.md"):
    expect(Path("docs", name).is_file(), "docs/%s is missing" % name)
for path in documents:
    text = path.read_text(encoding="utf-8")
    broken = broken_links(path, text)
    expect(broken == [], "%s: links that lead nowhere: %s" % (path, broken))
    # A table row that names a commit (seven or more hex digits) is a run's history.
    rows = [line for line in text.splitlines()
            if line.startswith("|") and re.search(r"\b(?=[0-9a-f]*[a-f])(?=[0-9a-f]*[0-9])[0-9a-f]{7,40}\b", line)]
    expect(rows == [], "%s: a table names commits: %s" % (path, rows[:2]))

readme = Path("README.md").read_text(encoding="utf-8")
expect(len(readme.splitlines()) <= 160, "README.md has %d lines" % len(readme.splitlines()))
for command in ("scripts/demo.sh", "scripts/test.sh"):
    expect(re.search(r"^```sh\n(?:.*\n)*?%s\b" % re.escape(command), readme, re.M) is not None,
           "README.md's set-up does not show %s" % command)
for name in ("users-guide.md", "design.md", "testing.md", "figures.md"):
    expect("(docs/%s" % name in readme, "README.md does not link docs/%s" % name)

# -- the checks reject what they are there to catch -----------------------------
guide = Path("docs/users-guide.md")
expect(broken_links(guide, "[a](design.md#no-such-heading)") != [], "a link to a missing heading passes")
expect(broken_links(guide, "[a](no-such-file.md)") != [], "a link to a missing file passes")
expect(broken_links(guide, "![a](boxes/never-taken.png)") != [], "a missing picture passes")
expect(broken_links(guide, "[a](design.md#the-modules) ![b](boxes/put-right.png)") == [],
       "good links are taken for broken ones")
expect(anchor("Waiting for the disc's setup (`bench/wait_for_setup.py`)") == "waiting-for-the-discs-setup-benchwait_for_setuppy",
       "a heading's anchor is not GitHub's")

print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
EOF
