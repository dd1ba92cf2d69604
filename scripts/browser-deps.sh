#!/usr/bin/env bash
# Installs the npm packages of the browser tests and the fleet benchmark
# (tests/package.json: playwright-core, which drives Debian's chromium and
# downloads no browser) into tests/node_modules, exactly as the committed
# tests/package-lock.json says. Quick and silent when they are there.
set -euo pipefail
cd "$(dirname "$0")/../tests"
if ! command -v npm >/dev/null 2>&1; then
  echo "browser-deps: npm is missing (scripts/deps.sh installs it)" >&2
  exit 1
fi
stamp=node_modules/.tavik-package-lock.json
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
echo "browser-deps: installing the packages of tests/package-lock.json"
npm ci --no-audit --no-fund --loglevel=error >/dev/null
cp package-lock.json "$stamp"
