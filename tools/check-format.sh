#!/usr/bin/env bash
# Checks that every C++ source of the project (src, tests, tools, bench) is formatted as
# .clang-format says; lists what differs and fails when anything does. Changes nothing.
# Usage: tools/check-format.sh   (CLANG_FORMAT=path picks another clang-format)
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" > /dev/null; then
  echo "check-format: $clang_format not found (tools/install-deps.sh installs it)" >&2
  exit 2
fi

mapfile -d '' files < <(find src tests tools bench -type f \( -name '*.cpp' -o -name '*.h' \) \
  -print0 | sort -z)
bad=()
for file in "${files[@]}"; do
  if ! "$clang_format" --dry-run --Werror "$file" 2> /dev/null; then
    bad+=("$file")
  fi
done

if [ "${#bad[@]}" -ne 0 ]; then
  printf '%s\n' "${bad[@]}"
  echo "check-format: ${#bad[@]} of ${#files[@]} files differ from .clang-format" \
       "(see: $clang_format --dry-run FILE; fix: $clang_format -i FILE)" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
