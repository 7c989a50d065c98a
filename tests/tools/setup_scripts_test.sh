#!/usr/bin/env bash
# install-packages runs npm only when asked for the browser tests: with every package installed and
# an npm that records its calls, no list by itself reaches npm, and the demo, plugin and README
# picture scripts ask only for their own list.
set -euo pipefail
root=$1
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
printf '#!/bin/sh\necho "$@" >>"%s/npm-calls"\n' "$stubs" >"$stubs/npm"
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$stubs/dpkg-query"
printf '#!/bin/sh\necho "apt-get must not run" >&2\nexit 1\n' >"$stubs/apt-get"
chmod +x "$stubs"/*
for list in all demo plugin; do
  PATH=$stubs:$PATH bash "$root/scripts/install-packages" "$list"
done
if [[ -e $stubs/npm-calls ]]; then
  echo "npm ran without --browser-tests: $(cat "$stubs/npm-calls")" >&2
  exit 1
fi
for script in demo install-plugin readme-picture; do
  if grep -n 'install-packages.*--browser-tests' "$root/scripts/$script"; then
    echo "scripts/$script asks for the browser tests' packages" >&2
    exit 1
  fi
done
echo ok
