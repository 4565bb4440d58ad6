#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that this machine lacks.
# GW_PACKAGE_LIST names another list (one package a line, # for comments).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
list=${GW_PACKAGE_LIST:-$here/packages.txt}
mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$list")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# --foreground: apt-get and dpkg stay in the terminal's foreground process group. Without
# it, timeout moves them to a background group of their own, and the first time they set
# the terminal's modes the kernel stops them (SIGTTOU) until the time limit runs out.
timeout --foreground 900 apt-get update -qq
timeout --foreground 1500 apt-get install -y -qq --no-install-recommends "${missing[@]}"
