#!/usr/bin/env bash
# Validates the bundle's Turtle files with sord_validate against the LV2 schemas that lv2-dev
# installs, wherever this system keeps them. Any error or warning fails.
# Usage: validate_ttl.sh BUNDLE_DIR
set -euo pipefail
bundle=$1
schemas=()
for dir in /usr/lib/*/lv2 /usr/lib/lv2 /usr/local/lib/lv2; do
  [[ -d $dir/core.lv2 && -d $dir/schemas.lv2 ]] || continue
  for schema in schemas core units port-props presets port-groups atom log time urid ui options parameters; do
    schemas+=("$dir/$schema.lv2"/*.ttl)
  done
  break
done
if ((${#schemas[@]} == 0)); then
  echo "no LV2 schemas found (lv2-dev installs them under /usr/lib/lv2)" >&2
  exit 1
fi
report=$(sord_validate "${schemas[@]}" "$bundle"/*.ttl 2>&1) || {
  echo "$report" >&2
  exit 1
}
echo "$report"
if ! grep -q '^Found 0 errors' <<<"$report" || grep -q -i 'warning' <<<"$report"; then
  exit 1
fi
