#!/bin/bash
# The end-to-end suite in its own network and mount namespace: literal paths
# (/run, /var/db, /config on tmpfs) and ports 80, 443 and 8080 on loopback.
# Needs root; without it the suite is skipped (77). A first argument ending
# in ".py" names the script to run in place of suite.py (browser.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  echo "webmand e2e: needs root and unshare; skipped"
  exit 77
fi
export QUARN_BINARY_DIR=${QUARN_BINARY_DIR:-$here/../../build} QUARN_E2E_NS=1
script=suite.py
if [[ ${1:-} == *.py ]]; then
  script=$1
  shift
fi
# Debian's interpreter: the browser's bindings are its package.
py=$(command -v /usr/bin/python3 || command -v python3)
mkdir -p /var/db /config
exec timeout 600 unshare --mount --net --propagation private bash -c '
  set -e
  for d in /run /var/db /config; do mount -t tmpfs tmpfs "$d"; done
  ip link set lo up
  exec "$0" "$1" -v "${@:2}"' "$py" "$here/$script" "$@"
