#!/usr/bin/env bash
# What a run of alphabet costs, which is almost all process start: the static
# default build and the shared-runtime build beside a static C program that
# makes one write(2) of the 52 bytes, linked as the default build is (the
# floor for that link), and /bin/true. Builds all three, then prints the
# table in HACKING.md: instructions (callgrind) and their ratio to /bin/true's,
# peak memory (the median of 21 runs, GNU time) and its ratio to the floor's,
# and hyperfine's mean wall time where hyperfine is installed.
# usage: bench/startup.sh [PROGRAM...]
#   PROGRAM  another build of alphabet to measure as well, such as the
#            bin/alphabet of a release archive
# Each program runs with an empty environment: a static start reads every
# variable (glibc's tunables), about 500 instructions each, so the counts
# would change with the caller's.
set -euo pipefail
cd "$(dirname "$0")/.."
alphabet=$(bash tests/cases.sh --output)

for tool in cmake gcc valgrind /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "startup: $tool is needed" >&2; exit 2; }
done
cmake --preset default >/dev/null && cmake --build --preset default >/dev/null
cmake --preset dynamic >/dev/null && cmake --build --preset dynamic >/dev/null
# The static link that the configure chose for this toolchain.
mapfile -t link < <(cat build/default/CMakeFiles/alphabet.dir/link.txt build/default/build.ninja 2>/dev/null |
  tr ' ' '\n' | grep -xE -- '-static(-pie)?|-Wl,-z,pack-relative-relocs')
# The output as a C string of \x escapes, whatever its bytes are.
literal=$(bash tests/cases.sh --output | od -An -v -tx1 | tr -d ' \n' | sed 's/../\\x&/g')
printf '#include <unistd.h>\nint main(void) { return write(1, "%s", %d) != %d; }\n' "$literal" \
  "$((${#literal} / 4))" "$((${#literal} / 4))" |
  gcc -O2 "${link[@]:--static}" -x c -o build/floor -
programs=(build/default/alphabet build/dynamic/alphabet "$@" build/floor /bin/true)

# A figure for a program that does not write the alphabet would mean nothing.
for p in "${programs[@]}"; do
  [[ $p == /bin/true || $(env -i "$p") == "$alphabet" ]] ||
    { echo "startup: $p does not write the alphabet" >&2; exit 1; }
done

instructions() {
  env -i valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
    sed -n 's/^==[0-9]*== Collected : //p'
}
peak_kib() {
  for _ in {1..21}; do env -i /usr/bin/time -f %M "$1" 2>&1 >/dev/null; done | sort -n | sed -n 11p
}
# ratio A B: A/B, to two places.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
# 1234567 -> 1,234,567
grouped() { sed ':a; s/\B[0-9]\{3\}\>/,&/; ta' <<<"$1"; }

declare -A count peak time
for p in "${programs[@]}"; do
  count[$p]=$(instructions "$p")
  peak[$p]=$(peak_kib "$p")
  time[$p]=-
done
if command -v hyperfine >/dev/null; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  quoted=()
  for p in "${programs[@]}"; do quoted+=("$(printf %q "$p")"); done
  # Its warnings of outliers are noise here: the mean is what is shown.
  hyperfine -N --warmup 50 --export-csv "$tmp/times.csv" "${quoted[@]}" >/dev/null 2>"$tmp/err" ||
    { cat "$tmp/err" >&2; exit 1; }
  i=0
  while IFS=, read -r _ mean _; do
    time[${programs[i++]}]=$(awk -v s="$mean" 'BEGIN { printf "%.2f ms", s * 1000 }')
  done < <(tail -n +2 "$tmp/times.csv")
fi

echo "$(sed -n "s/^PRETTY_NAME=\"\(.*\)\"/\1/p" /etc/os-release), $(g++ --version | head -n 1)," \
  "static link: ${link[*]:--static}"
echo
width=7
for p in "${programs[@]}"; do ((width = ${#p} + 2 > width ? ${#p} + 2 : width)); done
dashes=$(printf "%$((width + 2))s" "" | tr ' ' -)
row="| %-${width}s | %12s | %10s | %10s | %9s | %8s |\n"
# shellcheck disable=SC2059 # the format is $row
printf "$row" program instructions "/bin/true" "wall time" "peak KiB" floor
echo "|$dashes|-------------:|-----------:|-----------:|----------:|---------:|"
for p in "${programs[@]}"; do
  # shellcheck disable=SC2059
  printf "$row" "\`$p\`" "$(grouped "${count[$p]}")" "$(ratio "${count[$p]}" "${count[/bin/true]}")" \
    "${time[$p]}" "${peak[$p]}" "$(ratio "${peak[$p]}" "${peak[build/floor]}")"
done
