#!/usr/bin/env bash
# The completion offers options, prefix values after --p4/--p6, then file names.
set -euo pipefail
source "$1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
touch trace.pcap trace2.pcap other
mkdir dir && touch "dir/my file.pcap" "dir/my other.pcap"
complete_words() {
  COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
  _flowdeal
  local IFS='|'
  echo "${COMPREPLY[*]}"
}
check() {
  local expected=$1; shift
  local got; got=$(complete_words "$@")
  [ "$got" = "$expected" ] || { echo "completing '$*': got '$got', expected '$expected'"; exit 1; }
}
check "--notcp" flowdeal --n
check "--ports|--progress|--p4|--p6" flowdeal --p
check "-d|-D|-h|--notcp|--ports|--inner|--progress|--summary|--stats|--p4|--p6|--version" flowdeal -
check "--ports" flowdeal --inner --po
check "--inner" flowdeal --i
check "--inner" flowdeal --p4 8 --in
check "-D" flowdeal -D
check "trace.pcap|trace2.pcap" flowdeal -D tr
check "0|8|16|24" flowdeal --p4 ""
check "16" flowdeal --p4 1
check "120" flowdeal --p6 12
check "trace.pcap|trace2.pcap" flowdeal -d tr
check "--summary|--stats" flowdeal --s
check "--progress" flowdeal --pr
# The file of --stats is a file name, as any other.
check "trace.pcap|trace2.pcap" flowdeal --stats tr
check "other" flowdeal --summary --stats o
# Names with spaces are offered whole.
got=$(complete_words flowdeal dir/my | tr '|' '\n' | sort | paste -sd'|')
[ "$got" = "dir/my file.pcap|dir/my other.pcap" ] || { echo "completing 'dir/my': got '$got'"; exit 1; }
check "dir/my file.pcap" flowdeal -d "dir/my f"
echo "completion ok"
