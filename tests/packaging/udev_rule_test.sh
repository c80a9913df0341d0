#!/usr/bin/env bash
# The udev rule parses as udev reads rules, and it grants what the programs need: read and write
# access for plugdev to the hidraw node of USB device 1941:8021, and no more. Each fault in the
# table below, made in a copy of the rule, must be caught. udevadm verify checks the syntax too
# where udev has it (systemd 254 and later).
set -euo pipefail
rule_file=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# kind: m match only, a assignment only, b either; attribute: r required, o optional, n none.
declare -A kinds=(
  [ACTION]=mn [DEVPATH]=mn [KERNEL]=mn [KERNELS]=mn [SUBSYSTEM]=mn [SUBSYSTEMS]=mn [DRIVER]=mn
  [DRIVERS]=mn [ATTR]=br [ATTRS]=mr [SYSCTL]=br [ENV]=br [CONST]=mr [TAG]=bn [TAGS]=mn [TEST]=mo
  [PROGRAM]=mn [RESULT]=mn [NAME]=bn [SYMLINK]=bn [OWNER]=an [GROUP]=an [MODE]=an [SECLABEL]=ar
  [RUN]=ao [LABEL]=an [GOTO]=an [IMPORT]=br [OPTIONS]=an
)

# Prints one line per rule: its pairs as KEY{attr}<TAB>op<TAB>value, separated by ASCII unit
# separators. Fails, naming the line, on anything udev would reject or ignore.
parse_rules() {
  local number=0 line rest key attribute op value kind pairs
  while IFS= read -r line || [[ -n $line ]]; do
    number=$((number + 1))
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    rest=$line pairs=""
    while :; do
      if ! [[ $rest =~ ^[[:space:]]*([A-Z_]+)(\{([^}]*)\})?[[:space:]]*(==|!=|\+=|-=|:=|=)[[:space:]]*\"([^\"]*)\"(.*)$ ]]; then
        echo "line $number: not a KEY==\"value\" or KEY=\"value\" pair: $rest" >&2
        return 1
      fi
      key=${BASH_REMATCH[1]} attribute=${BASH_REMATCH[3]} op=${BASH_REMATCH[4]} value=${BASH_REMATCH[5]}
      rest=${BASH_REMATCH[6]}
      kind=${kinds[$key]:-}
      if [[ -z $kind ]]; then
        echo "line $number: unknown key $key" >&2
        return 1
      fi
      case "${kind:0:1}$op" in
        m==|m!=|b==|b!=|a=|a+=|a-=|a:=|b=|b+=|b-=|b:=) ;;
        *)
          echo "line $number: $key does not take the operator $op" >&2
          return 1
          ;;
      esac
      if [[ ${kind:1:1} == r && -z ${BASH_REMATCH[2]} ]] || [[ ${kind:1:1} == n && -n ${BASH_REMATCH[2]} ]]; then
        echo "line $number: $key with a wrong {attribute} part" >&2
        return 1
      fi
      pairs+="$key${BASH_REMATCH[2]}"$'\t'"$op"$'\t'"$value"$'\x1f'
      if [[ $rest =~ ^[[:space:]]*$ ]]; then
        break
      elif [[ $rest =~ ^[[:space:]]*,(.*)$ ]]; then
        rest=${BASH_REMATCH[1]}
      else
        echo "line $number: no comma before: $rest" >&2
        return 1
      fi
    done
    echo "$pairs"
  done <"$1"
}

# The rule set must give plugdev, and only it, read and write access to the station's hidraw node.
check_rule_file() {
  local rules station_rules=0 pairs
  rules=$(parse_rules "$1") || return 1
  while IFS= read -r pairs; do
    local -A seen=()
    local pair
    while IFS= read -r -d $'\x1f' pair; do
      seen[${pair%%$'\t'*}]=${pair#*$'\t'}
    done <<<"$pairs"
    if [[ ${seen[SUBSYSTEM]:-} == $'==\thidraw' && ${seen[ATTRS{idVendor}]:-} == $'==\t1941' &&
          ${seen[ATTRS{idProduct}]:-} == $'==\t8021' ]]; then
      station_rules=$((station_rules + 1))
      if [[ ${seen[MODE]:-} != $'=\t0660' || ${seen[GROUP]:-} != $'=\tplugdev' ]]; then
        echo "the station's rule does not set MODE=\"0660\" and GROUP=\"plugdev\"" >&2
        return 1
      fi
    fi
  done <<<"$rules"
  if [[ $station_rules -ne 1 ]]; then
    echo "expected one rule for SUBSYSTEM==\"hidraw\" with ATTRS{idVendor}==\"1941\" and ATTRS{idProduct}==\"8021\", found $station_rules" >&2
    return 1
  fi
}

check_rule_file "$rule_file"
echo "ok: $rule_file"

if command -v udevadm >/dev/null && udevadm verify --help >/dev/null 2>&1; then
  udevadm verify --resolve-names=never "$rule_file"
else
  echo "udevadm verify is not available here; the parse check above stands for it"
fi

# Each fault, as a sed expression on the rule line, and why the rule would then fail the station.
faults=(
  's/ATTRS{idVendor}/ATTR{idVendor}/|the USB ids belong to the parent device, not the hidraw node'
  's/SUBSYSTEM==/SUBSYSTEM=/|an assignment where a match is meant'
  's/"plugdev"/"plugdev/|an unterminated value'
  's/"1941"/"1942"/|another vendor id'
  's/"8021"/"8020"/|another product id'
  's/"hidraw"/"usb"/|the USB device node instead of the hidraw node'
  's/MODE="0660"/MODE="0666"/|write access for every user'
  's/GROUP="plugdev"/GROUP="dialout"/|another group'
  's/GROUP=/GRUOP=/|an unknown key'
  's/, MODE/ MODE/|a missing comma'
)
failures=0
for fault in "${faults[@]}"; do
  expression=${fault%%|*} why=${fault#*|}
  sed "$expression" "$rule_file" >"$work/faulty.rules"
  if cmp -s "$rule_file" "$work/faulty.rules"; then
    echo "FAIL: the fault '$expression' does not apply to the rule any more" >&2
    failures=$((failures + 1))
  elif check_rule_file "$work/faulty.rules" 2>/dev/null; then
    echo "FAIL: not caught: $why ($expression)" >&2
    failures=$((failures + 1))
  fi
done
[[ $failures -eq 0 ]] && echo "ok: ${#faults[@]} faulty rules rejected"
exit $((failures > 0))
