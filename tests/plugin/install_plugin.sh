#!/usr/bin/env bash
# scripts/install-plugin puts a bundle that lilv finds into an LV2 user folder, twice over (the
# second time replacing the first).
# Usage: install_plugin.sh SOURCE_DIR
set -euo pipefail
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
for _ in 1 2; do
  LV2_USER_DIR=$dest KESTROVAINE_SKIP_BUILD=1 bash "$1/scripts/install-plugin"
done
found=$(LV2_PATH=$dest lv2ls)
[[ $found == *urn:kestrovaine:amp* && $found == *urn:kestrovaine:amp-stereo* ]]
[[ $(ls -A "$dest") == kestrovaine.lv2 ]]
