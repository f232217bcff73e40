#!/usr/bin/env bash
# `cmake --install` of a built tree into a scratch prefix: the program (which
# runs from there), its manual page, desktop entry, icon and licence.
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "install_test: $*" >&2; exit 1; }
for file in bin/tirvanox share/man/man1/tirvanox.1 share/applications/tirvanox.desktop \
            share/icons/hicolor/scalable/apps/tirvanox.svg share/doc/tirvanox/LICENSE; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
"$prefix/bin/tirvanox" --version | grep -q '^tirvanox ' || fail "the installed program does not run"
# The page renders (where man is installed), with the sections a user looks for.
page_file="$prefix/share/man/man1/tirvanox.1"
grep -q '^\.TH "tirvanox" "1"' "$page_file" || fail "the manual page has no title line"
if command -v man >/dev/null 2>&1; then
  page="$(MANWIDTH=80 man -l "$page_file" 2>/dev/null)"
  heading() { grep -q "^$1" <<<"$page"; }
else
  heading() { grep -qE "^\.SH \"?$1\"?\$" "$page_file"; }
fi
for section in NAME SYNOPSIS KEYS "KEY SCRIPTS" SNAPSHOTS "EXIT STATUS"; do
  heading "$section" || fail "the manual page has no $section section"
done
# The desktop entry starts the installed program and names the installed icon.
entry="$prefix/share/applications/tirvanox.desktop"
grep -qx 'Exec=tirvanox --window' "$entry" || fail "the desktop entry does not start tirvanox --window"
grep -qx 'Icon=tirvanox' "$entry" || fail "the desktop entry names another icon"
if command -v desktop-file-validate >/dev/null 2>&1; then desktop-file-validate "$entry"; fi
grep -q '^MIT License' "$prefix/share/doc/tirvanox/LICENSE" || fail "the licence is not MIT"
echo "installed into $prefix: program, manual page, desktop entry, icon, licence"
