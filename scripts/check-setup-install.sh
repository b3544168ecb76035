#!/usr/bin/env bash
# Installs the built TavrinR package the way a user does and loads it:
#   scripts/check-setup-install.sh BUILD_DIR
# copies BUILD_DIR/TavrinAPISetupForR with its package folder "R4.2" into a folder of its own, runs
# it with "--install all" against a throw-away library first in .libPaths() (R_LIBS; its path holds
# a "'"), checks that it says where it installed, loads the package from there with
# library(TavrinR) and checks the program's log "TavrinAPIRSetUp.txt": an Info line with R's output,
# in code page 936 with CRLF line ends. Then, under LANG=C, into a library whose path holds Chinese
# characters (R prints it with octal escapes); and with R_LIBS naming a missing folder, or a folder
# whose name holds a backslash, which R leaves out: both are refused rather than installed into the
# next library. Exits with 77 (skipped) when R is not installed.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)

if ! command -v Rscript >/dev/null 2>&1; then
  echo "check-setup-install: skipped: R is not installed (no Rscript on PATH)"
  exit 77
fi
fail() { echo "check-setup-install: $*" >&2; exit 1; }

[ -x "$build/TavrinAPISetupForR" ] || fail "$build/TavrinAPISetupForR is missing; build first"
packages=("$build"/R4.2/TavrinR_*.tar.gz)
[ -f "${packages[0]}" ] || fail "no binary package in $build/R4.2; build the target TavrinR_package first"

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-setup-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/setup/R4.2" "$work/run"
cp "$build/TavrinAPISetupForR" "$work/setup/"
cp "${packages[@]}" "$work/setup/R4.2/"
# The library must exist: R leaves a missing R_LIBS folder out of .libPaths(), and the program would
# then install into the next one (a system library when run as root).
library="$work/it's a library"
mkdir "$library"

# UTF-8 output from R, so that the log shows its conversion to code page 936.
export LC_ALL=C.UTF-8
unset R_LIBS_USER R_LIBS_SITE
output=$(R_LIBS="$library" XDG_RUNTIME_DIR="$work/run" "$work/setup/TavrinAPISetupForR" --install all </dev/null 2>&1) \
  || fail "TavrinAPISetupForR --install all failed ($?):"$'\n'"$output"
grep -q "TavrinR 安装成功" <<<"$output" || fail "no success page:"$'\n'"$output"
grep -qF "已安装到 (installed into) $library  [" <<<"$output" || fail "it does not say where it installed:"$'\n'"$output"
[ -f "$library/TavrinR/DESCRIPTION" ] || fail "TavrinR is not in $library"

# A fresh R finds the package in the throw-away library and loads it with its native library.
loaded=$(cd "$work" && R_LIBS="$library" Rscript -e 'library(TavrinR); cat(find.package("TavrinR"), "\n")' 2>&1) \
  || fail "library(TavrinR) failed:"$'\n'"$loaded"
grep -qxF "$library/TavrinR " <<<"$loaded" || fail "TavrinR loaded from elsewhere:"$'\n'"$loaded"

log="$work/setup/TavrinAPIRSetUp.txt"
[ -s "$log" ] || fail "no log $log"
show_log() { echo "---- $log"; LC_ALL=C cat -A "$log" | tail -n 40; }
check_log() {
  LC_ALL=C grep -q "$@" "$log" || { show_log >&2; fail "log lacks: $*"; }
}
head -c 10 "$log" | grep -qF '[Zr_Info][' || { show_log >&2; fail "the log does not begin with an Info line"; }
check_log -E '^\[Zr_Info\]\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+\]:/.*/bin/Rscript excute result: '
check_log -F "* DONE (TavrinR)"$'\r'
# R's quotes around the package name, U+2018 and U+2019, are A1 AE and A1 AF in code page 936.
check_log -F "package "$'\xA1\xAE'"TavrinR"$'\xA1\xAF'
if LC_ALL=C grep -q $'\xE2\x80\x98' "$log"; then show_log >&2; fail "UTF-8 left in the log"; fi
lines=$(LC_ALL=C wc -l <"$log")
crlf=$(LC_ALL=C grep -c $'\r$' "$log" || true)
[ "$lines" -eq "$crlf" ] || { show_log >&2; fail "$((lines - crlf)) of $lines log lines end without CRLF"; }

# Under LANG=C R prints the library's Chinese characters as octal escapes; the program reads them
# back into the path's bytes.
chinese="$work/中文 库"
mkdir "$chinese"
output=$(LC_ALL=C LANG=C R_LIBS="$chinese" XDG_RUNTIME_DIR="$work/run" "$work/setup/TavrinAPISetupForR" --install all \
  </dev/null 2>&1) || fail "--install all into $chinese under LANG=C failed:"$'\n'"$output"
grep -qF "(installed into) $chinese  [" <<<"$output" || fail "no installed line for $chinese:"$'\n'"$output"
loaded=$(cd "$work" && LC_ALL=C R_LIBS="$chinese" Rscript -e 'library(TavrinR); cat(find.package("TavrinR"), "\n")' 2>&1) \
  || fail "library(TavrinR) from $chinese failed:"$'\n'"$loaded"
grep -qxF "$chinese/TavrinR " <<<"$loaded" || fail "TavrinR loaded from elsewhere:"$'\n'"$loaded"

# R_LIBS naming a missing folder, or an existing one whose name holds a backslash: R leaves either out
# of .libPaths(), and the package would go into the next library (here a user library of the
# test's own; without it Debian's site library, a system library when run as root).
next="$work/next library"
mkdir "$next"
backslash="$work/back\\slash library"
mkdir "$backslash"
refused() {  # R_LIBS, then what the program must say
  local status=0 output
  output=$(R_LIBS="$1" R_LIBS_USER="$next" XDG_RUNTIME_DIR="$work/run" \
    "$work/setup/TavrinAPISetupForR" --install all </dev/null 2>&1) || status=$?
  [ "$status" -eq 1 ] || fail "--install all with R_LIBS=$1 exited with $status:"$'\n'"$output"
  grep -qF "$2" <<<"$output" || fail "with R_LIBS=$1 it does not say: $2"$'\n'"$output"
  [ -z "$(ls -A "$next")" ] || fail "TavrinR went into the next library, $next"
}
refused "$work/no such library" "$work/no such library named in R_LIBS does not exist"
[ ! -e "$work/no such library" ] || fail "$work/no such library was made"
refused "$backslash" "R leaves the library $backslash named first in R_LIBS out of .libPaths() (its first is $next)"
echo "check-setup-install: TavrinAPISetupForR installed $(basename "${packages[0]}") into $library; it loads"
