#!/bin/sh
# Debian's chromium inside the test network's namespace, where tavik-fleet
# listens: playwright-core starts this instead of the browser itself.
exec ip netns exec "$TAVIK_BROWSER_NETNS" "${TAVIK_CHROMIUM:-/usr/bin/chromium}" "$@"
