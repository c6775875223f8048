#!/usr/bin/env bash
# Checks the built add-on module: it exports every forwarded Direct3D 11 and
# DXGI name and imports neither d3d11.dll nor dxgi.dll (it loads the system
# ones by full path). Arguments: objdump, the module, the export list header.
set -euo pipefail
objdump=$1 module=$2 list=$3
dump=$("$objdump" -p "$module")
imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
status=0
for banned in d3d11.dll dxgi.dll; do
  if grep -qx "$banned" <<< "$imports"; then
    echo "the module imports $banned"; status=1
  fi
done
exported=$(printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '{print $NF}')
names=$(sed -n 's/^[[:space:]]*X([0-9]*, \([A-Za-z0-9_]*\),.*/\1/p' "$list")
count=0
for name in $names; do
  count=$((count + 1))
  grep -qx "$name" <<< "$exported" || { echo "missing export: $name"; status=1; }
done
[ "$count" -eq 71 ] || { echo "the export list holds $count names, not 71"; status=1; }
[ $status -eq 0 ] && echo "71 forwarded names exported; imports: $(echo $imports)"
exit $status
