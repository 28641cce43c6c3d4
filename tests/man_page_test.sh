#!/usr/bin/env bash
# The man page renders without warnings, and its DIAGNOSTICS section lists
# every message the program can print: each format the sources pass to
# keep_stop_cause (the cause of a stop), report_read_error (a read error),
# printf or fprintf, taken from the sources themselves, so a new message that the page
# lacks fails here. (The indented lines of the usage text are the
# option summary, not messages.)
set -euo pipefail
page=$1
sources=$2

warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "groff warnings:"; echo "$warnings"; exit 1
fi

# Plain text on very long lines, so no message is broken or hyphenated.
text=$(groff -man -Tascii -rLL=2000n -rHY=0 -P-cbou "$page" 2>/dev/null |
  sed -n '/^DIAGNOSTICS/,/^EXAMPLES/p' | tr -s ' \n' ' ')

mapfile -t formats < <(grep -rhoP '(\bkeep_stop_cause\(|\breport_read_error\(|\bprintf\(|\bfprintf\((stderr|stdout), *)"\K([^"\\]|\\.)*(?=")' \
  "$sources/control" "$sources/classify" "$sources/dissect" | grep -v '^  ' | sort -u)
[ ${#formats[@]} -ge 10 ] || { echo "found only ${#formats[@]} messages in the sources"; exit 1; }

status=0
# The hash of "-D" is documented for users to rely on: its name and every
# constant of its source are in the page and in docs/scaling.md.
mapfile -t constants < <(grep -oP 'constexpr uint64_t \w+ = \K0x[0-9A-F]+(?=u;)' "$sources/classify/balanced_hash.cpp")
[ ${#constants[@]} -eq 6 ] || { echo "found ${#constants[@]} constants of the -D hash, not 6"; exit 1; }
for doc in "$page" "$sources/docs/scaling.md"; do
  for word in balanced_pair_hash "${constants[@]}"; do
    if ! grep -qF -- "$word" "$doc"; then
      echo "$doc lacks $word"; status=1
    fi
  done
done

# Every cause a run's report names is explained in REPORTS: each name that
# unplaced_cause_name gives but "none" and "unknown", taken from its source.
mapfile -t causes < <(sed -n '/^const char \*unplaced_cause_name/,/^}/p' "$sources/dissect/pair_key.cpp" |
  grep -oP 'return "\K[a-z-]+(?=";)' | grep -vx 'none\|unknown')
[ ${#causes[@]} -ge 5 ] || { echo "found only ${#causes[@]} causes in the sources"; exit 1; }
reports=$(groff -man -Tascii -rLL=2000n -rHY=0 -P-cbou "$page" 2>/dev/null | sed -n '/^REPORTS/,/^BALANCED HASH/p')
for cause in "${causes[@]}"; do
  if ! grep -qP "^ +\Q$cause\E( |$)" <<<"$reports"; then
    echo "REPORTS lacks the cause: '$cause'"; status=1
  fi
done

for format in "${formats[@]}"; do
  # The fixed parts between the values; "%%" prints as "%", "\n" ends the line.
  plain=$(printf '%s' "$format" | sed 's/\\n//g; s/\\"/"/g; s/%%/\x01/g; s/%[sd]/|/g; s/\x01/%/g')
  IFS='|' read -ra parts <<<"$plain"
  for part in "${parts[@]}"; do
    part=$(echo "$part" | sed 's/^ *//; s/ *$//')
    [ -n "$part" ] || continue
    [ "$part" = ":" ] && continue
    if ! grep -qF -- "$part" <<<"$text"; then
      echo "DIAGNOSTICS lacks: '$part' (from \"$format\")"; status=1
    fi
  done
done
exit $status
