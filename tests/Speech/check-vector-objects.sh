#!/bin/sh
# Each object given must define exactly one symbol the linker sees, its loop table
# (<set>VectorLoops); weak and unique symbols are shared copies the linker may pick for anyone.
# AddressSanitizer's own markers of a global (__odr_asan.NAME) are no code and are let be.
status=0
for object in "$@"; do
  visible=$(nm --defined-only "$object" |
    awk '($2 !~ /^[a-z]$/ || $2 ~ /^[vwu]$/) && $3 !~ /^__odr_asan\./ { print $2, $3 }')
  if [ "$(printf '%s\n' "$visible" | grep -c .)" -ne 1 ] || ! printf '%s\n' "$visible" | grep -q ' [a-z0-9]*VectorLoops$'; then
    echo "$object exports more than its table:" >&2
    printf '%s\n' "$visible" >&2
    status=1
  fi
done
exit $status
