#!/usr/bin/env bash
# Check a release as a user gets it, and as someone else may have made it.
#
# usage: tests/release.sh [DIR]
#        tests/release.sh --archive FILE
#   DIR      a whole release: the source archive and one archive for each
#            target, for the version in project() of this repository, each
#            with its .sha256, and nothing else; build/packages of this
#            repository by default
#   FILE     one archive of the release, with FILE.sha256 beside it
#
# Each archive's entry list is read before anything is unpacked: one top
# folder, matched literally; no .. or absolute names; only regular files and
# folders; mode 0755 for the binary and folders and 0644 for documents; every
# entry owned by root (names and ids, and every owner field of a zip); every
# entry stamped with the one release time. Only then is it unpacked, by a tool
# that writes nothing outside its folder. The documents and the manual page
# must be the release's own (those of the source archive in the set, else of
# the commit checked out, else of this tree); the binary must be for the
# archive's processor, static and stripped, and pass the whole test table,
# natively or under the emulator that its target's toolchain file names. The
# source archive must be, byte for byte, what git archive makes of the commit
# it names.
#
# Exit status: 0 if every check was made and passed; 1 if one failed; 2 for a
# usage error; 3 if none failed but some could not be made (outside a git
# clone, the source archive cannot be compared with its commit).
set -uo pipefail

# Nothing from the caller's environment changes what the tools read: tar and
# unzip take options from these variables (UNZIP=-: would let unzip follow
# ..), git its configuration and attributes, gzip its level.
unset TAR_OPTIONS UNZIP UNZIPOPT ZIPINFO ZIPINFOOPT GZIP
unset GIT_DIR GIT_WORK_TREE GIT_COMMON_DIR GIT_INDEX_FILE GIT_OBJECT_DIRECTORY \
  GIT_ALTERNATE_OBJECT_DIRECTORIES GIT_CONFIG GIT_CONFIG_COUNT GIT_CONFIG_PARAMETERS GIT_ATTR_SOURCE
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_SYSTEM=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_ATTR_NOSYSTEM=1
export TZ=UTC LC_ALL=C

usage() {
  echo "usage: $0 [DIR] | --archive FILE" >&2
  exit 2
}
here=$(cd "$(dirname "$0")" && pwd -P)
root=$(dirname "$here")
if (($# == 2)) && [[ $1 == --archive ]]; then
  dir=$(cd "$(dirname "$2")" && pwd) || exit 2
  only=$(basename "$2")
  [[ -f $dir/$only ]] || { echo "release: no archive $2" >&2; exit 2; }
elif (($# <= 1)) && [[ ${1-} != -* ]]; then
  dir=$(cd "${1:-$root/build/packages}" && pwd) || exit 2
  only=
else
  usage
fi
version=$(sed -n 's/^project(alphabet VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$root/CMakeLists.txt")
[[ -n $version ]] || { echo "release: no version in project() of $root/CMakeLists.txt" >&2; exit 2; }

tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT
# Whatever the tests and tools write goes into this run's folder too.
export TMPDIR=$tmp

# A git clone of its own, or a tree unpacked from the source archive.
in_git=false
if [[ -e $root/.git ]]; then
  if top_level=$(git -C "$root" rev-parse --show-toplevel 2>&1) && [[ $top_level == "$root" ]]; then
    in_git=true
  else
    # The user's git configuration is not read here, so a safe.directory in
    # it cannot help; git's guard against another user's repository stays.
    remedy=
    [[ $top_level == *"dubious ownership"* ]] && remedy="; run the check as the user who owns $root"
    echo "release: $root has a .git, but git cannot read it: ${top_level%%$'\n'*}$remedy" >&2
    exit 1
  fi
fi

passed=0 failed=0 unchecked=0 failures=0
# fail ARCHIVE WHAT: say, in one line, what is wrong with ARCHIVE.
fail() {
  echo "$1: ${2//$'\n'/ | }" >&2
  ok=false
  ((failures++))
}
# not_checked ARCHIVE WHAT: say which check cannot be made, and why.
not_checked() {
  echo "$1: not checked: $2" >&2
  complete=false
}

# The targets: the archive's extension, its binary, and the pattern that
# file(1)'s description of a binary for its processor matches. (A static-pie
# binary is a "pie executable"; file 5.46 names a PE32 program's processor
# and system in other words than 5.44.)
declare -A extension binary processor
extension[linux-x86_64]=tar.gz binary[linux-x86_64]=bin/alphabet
processor[linux-x86_64]="ELF 64-bit LSB @(pie |)executable, x86-64[ ,]*"
extension[linux-aarch64]=tar.gz binary[linux-aarch64]=bin/alphabet
processor[linux-aarch64]="ELF 64-bit LSB @(pie |)executable, ARM aarch64[ ,]*"
extension[windows-x86]=zip binary[windows-x86]=alphabet.exe
processor[windows-x86]="PE32 executable @(|for MS Windows +([0-9.]) )(console)@(,|) Intel @(80386|i386)[ ,]*"
targets=(linux-x86_64 linux-aarch64 windows-x86)
# The documents, below the top folder, with their name in the source tree.
declare -A documents
documents[linux]="share/doc/alphabet/README.md:README.md share/doc/alphabet/CHANGELOG.md:CHANGELOG.md
share/doc/alphabet/LICENSE:LICENSE share/man/man1/alphabet.1:alphabet.1.in"
documents[windows]="README.md:README.md CHANGELOG.md:CHANGELOG.md LICENSE:LICENSE"

# launcher SYSTEM-PROCESSOR: set $launcher to what runs a binary for that
# target here: nothing for this machine's own, else the emulator that its
# toolchain file names, with the emulator's state under $tmp; and $serve and
# $stop to what keeps the emulator's server for the cases and stops it after,
# if it has one (wine).
launcher() {
  launcher=() serve=() stop=()
  if [[ $1 == "linux-$(uname -m)" ]]; then
    return
  fi
  local toolchain=$root/cmake/$1.cmake emulator
  if [[ ! -f $toolchain ]]; then
    fail "$archive" "no toolchain file $toolchain names an emulator for $1"
    return 1
  fi
  # shellcheck disable=SC2016 # a CMake variable, not a shell one
  printf '%s\n' "include(\"$toolchain\")" 'message("${CMAKE_CROSSCOMPILING_EMULATOR}")' \
    'message("${ALPHABET_EMULATOR_SERVE}")' 'message("${ALPHABET_EMULATOR_STOP}")' >"$tmp/emulator.cmake"
  # A script's CMAKE_BINARY_DIR is the folder it runs in.
  emulator=$(cd "$tmp" && cmake -P emulator.cmake 2>&1) || {
    fail "$archive" "$emulator"
    return 1
  }
  # A toolchain with no server prints empty lines after the first, or none.
  {
    IFS=';' read -ra launcher
    IFS=';' read -ra serve || serve=()
    IFS=';' read -ra stop || stop=()
  } <<<"$emulator"
}

# The binary in an archive is code from whoever made the archive, and the
# test table runs it. It runs in a sandbox, with bubblewrap where it is
# installed: the whole file system read-only but for this run's folder, a
# /tmp of its own in that folder (this project and this run's folder seen
# through it) (where wine keeps its server's socket, so
# that one server serves every run), a few devices, no network. Without
# bubblewrap it runs as whoever runs this, which as root is not done.
sandbox=()
if command -v bwrap >/dev/null; then
  mkdir "$tmp/tmp"
  sandbox=(bwrap --ro-bind / / --dev /dev --bind "$tmp/tmp" /tmp --ro-bind "$root" "$root"
    --bind "$tmp" "$tmp" --unshare-user --unshare-net --unshare-uts --new-session)
fi

# run_cases PROGRAM: run the whole test table against PROGRAM.
run_cases() {
  local case out
  if ((${#sandbox[@]} == 0 && EUID == 0)); then
    not_checked "$archive" "the test table: run as root, it runs the archive's binary only in a sandbox, and bwrap (bubblewrap) is not installed"
    return
  fi
  # An emulator may set itself up on its first start, and say so; the cases
  # then run with one server, as the tests of a build tree do.
  "${sandbox[@]}" "${launcher[@]}" "$1" >/dev/null 2>&1
  if ((${#serve[@]})); then "${sandbox[@]}" "${serve[@]}"; fi
  while read -r case; do
    if ! out=$("${sandbox[@]}" bash "$here/cases.sh" "$case" "$1" "${launcher[@]}" 2>&1); then
      fail "$archive" "$(basename "$1") fails the case $case:"$'\n'"$out"
    fi
  done < <(bash "$here/cases.sh" --list)
  # Wine's server must end before its prefix is removed.
  if ((${#stop[@]})); then "${sandbox[@]}" "${stop[@]}"; fi
}

# has_changelog_entry FILE VERSION
has_changelog_entry() {
  grep -Eq "^## \[${2//./\\.}\] - [0-9]{4}-[0-9]{2}-[0-9]{2}\$" "$1" ||
    fail "$archive" "${1#"$tmp/unpacked/"} has no entry for $2"
}

# mode_number PERMISSIONS: the octal mode of rwxr-xr-x and the like.
mode_number() {
  local m=0 i c bit
  for ((i = 0; i < 9; i++)); do
    c=${1:i:1} bit=$((1 << (8 - i)))
    case $c in
      r | w | x) ((m |= bit)) ;;
      s) ((m |= bit | (i == 2 ? 04000 : 02000))) ;;
      S) ((m |= (i == 2 ? 04000 : 02000))) ;;
      t) ((m |= bit | 01000)) ;;
      T) ((m |= 01000)) ;;
    esac
  done
  printf '%04o' "$m"
}

# The entry lists are read into $tmp/entries, one entry a line:
# TYPE<tab>MODE<tab>TIME<tab>NAME, TYPE as ls shows it (- for a file, d for a
# folder, l, h, c, b, p for the others), MODE in octal, TIME in UTC.

# tar_entries ARCHIVE: read a tar.gz's entries, with their owners' names and
# ids, which must be root's.
tar_entries() {
  local names verbose ids i re name type perms owner rest err
  : >"$tmp/entries"
  # -P lists names as they are, not with a leading / taken off.
  for list in names verbose ids; do
    case $list in
      names) names=$(tar -tzPf "$1" 2>"$tmp/tar.err") ;;
      verbose) verbose=$(tar -tvzPf "$1" --full-time --quoting-style=escape 2>"$tmp/tar.err") ;;
      ids) ids=$(tar -tvzPf "$1" --full-time --quoting-style=escape --numeric-owner 2>"$tmp/tar.err") ;;
    esac
    # shellcheck disable=SC2181 # the assignment's status, from the case
    if (($? != 0)) || [[ -s $tmp/tar.err ]]; then
      err=$(sed '/^$/d' "$tmp/tar.err")
      fail "$1" "tar cannot read its entries: ${err:-no reason given}"
      return 1
    fi
  done
  mapfile -t names <<<"$names"
  mapfile -t verbose <<<"$verbose"
  mapfile -t ids <<<"$ids"
  if ((${#names[@]} != ${#verbose[@]})) || ((${#names[@]} != ${#ids[@]})); then
    fail "$1" "tar lists its entries differently each time"
    return 1
  fi
  re='^(.)([-rwxsStT]{9}) ([^ ]+) +([0-9]+|[0-9]+,[0-9]+) ([0-9]{4}-[0-9]{2}-[0-9]{2}) ([0-9:.]+) (.*)$'
  for i in "${!names[@]}"; do
    name=${names[i]}
    if ! [[ ${verbose[i]} =~ $re ]]; then
      fail "$1" "$name: tar lists it as ${verbose[i]}"
      continue
    fi
    type=${BASH_REMATCH[1]} perms=${BASH_REMATCH[2]} owner=${BASH_REMATCH[3]} rest=${BASH_REMATCH[7]}
    printf '%s\t%s\t%s\t%s\n' "$type" "$(mode_number "$perms")" \
      "${BASH_REMATCH[5]}T${BASH_REMATCH[6]}" "$name" >>"$tmp/entries"
    # Only a link's line says more than its name; an owner's name with spaces
    # could shift the fields.
    if [[ $type == [-d] && $rest != "$name" ]]; then
      fail "$1" "$name: tar lists it as ${verbose[i]}"
    fi
    [[ $owner == root/root ]] || fail "$1" "$name: owned by the user and group named $owner, not root/root"
    [[ ${ids[i]} =~ $re ]] && owner=${BASH_REMATCH[3]} || owner="?"
    [[ $owner == 0/0 ]] || fail "$1" "$name: owned by the ids $owner, not 0/0"
  done
}

# bytes FILE OFFSET COUNT: COUNT bytes of FILE from OFFSET, as numbers, into
# the array $bytes; false if there are fewer.
bytes() {
  bytes=()
  (($3 == 0)) && return
  read -ra bytes < <(od -An -v -tu1 -w"$3" -j "$2" -N "$3" -- "$1")
  ((${#bytes[@]} == $3))
}
# u16 I, u32 I: the little-endian number at $bytes[I].
u16() { echo $((bytes[$1] | bytes[$1 + 1] << 8)); }
u32() { echo $((bytes[$1] | bytes[$1 + 1] << 8 | bytes[$1 + 2] << 16 | bytes[$1 + 3] << 24)); }
# number I N: the little-endian number of N bytes at $bytes[I].
number() {
  local v=0 i
  for ((i = $2 - 1; i >= 0; i--)); do v=$((v * 256 + bytes[$1 + i])); done
  echo "$v"
}
# bytes_text I N: the N bytes at $bytes[I] as text, into $text; false if one
# is not printable ASCII.
bytes_text() {
  local codes=("${bytes[@]:$1:$2}") c octal
  text=
  for c in "${codes[@]}"; do
    ((c >= 32 && c < 127)) || return 1
  done
  ((${#codes[@]} == 0)) && return
  printf -v octal '\\%03o' "${codes[@]}"
  # shellcheck disable=SC2059 # the format is the bytes' octal escapes
  printf -v text "$octal"
}

# zip_extra ARCHIVE NAME WHERE I N: check the extra fields at $bytes[I..I+N)
# of NAME's WHERE (central or local) header: each owner field says 0/0, and
# none is of a kind a release has not. Sets $unix_time from a time field.
zip_extra() {
  local end=$(($4 + $5)) q=$4 id size data u g
  unix_time=
  while ((q < end)); do
    if ((q + 4 > end)); then
      fail "$1" "$2: its $3 extra field is cut short"
      return
    fi
    id=$(u16 "$q") size=$(u16 $((q + 2))) data=$((q + 4))
    if ((data + size > end)); then
      fail "$1" "$2: its $3 extra field 0x$(printf %04x "$id") is cut short"
      return
    fi
    case $id in
      $((0x5455))) # flags, then the modification time first
        ((size >= 5 && (bytes[data] & 1))) && unix_time=$(u32 $((data + 1))) ;;
      $((0x7875))) # version 1, then uid and gid, each with its size
        u=${bytes[data + 1]:-0}
        g=${bytes[data + 2 + u]:-0}
        if ((size < 3 + u + g || bytes[data] != 1)); then
          fail "$1" "$2: its $3 Unix owner field 0x7875 cannot be read"
        elif [[ " ${bytes[*]:data+2:u} ${bytes[*]:data+3+u:g} " == *[1-9]* ]]; then
          fail "$1" "$2: its $3 Unix owner field 0x7875 gives uid $(number $((data + 2)) "$u") and gid $(number $((data + 3 + u)) "$g"), not 0 and 0"
        fi ;;
      $((0x7855))) # uid and gid, 16 bits each, in the local header only
        if ((size != 0 && size != 4)); then
          fail "$1" "$2: its $3 Unix owner field 0x7855 has $size bytes"
        elif ((size == 4)) && [[ $(u16 "$data")/$(u16 $((data + 2))) != 0/0 ]]; then
          fail "$1" "$2: its $3 Unix owner field 0x7855 gives uid $(u16 "$data") and gid $(u16 $((data + 2))), not 0 and 0"
        fi ;;
      *) fail "$1" "$2: its $3 header has an extra field 0x$(printf %04x "$id"), which a release does not use" ;;
    esac
    q=$((data + size))
  done
}

# zip_entries ARCHIVE: read a zip's entries from its central directory and
# from each entry's local header, which unzip may take its names and owners
# from. Its owner fields must say 0/0; its external attributes give the type
# and mode, as Unix modes.
zip_entries() {
  local size count cd_size cd_offset p k made flags method dos_time dos_date name_size \
    extra_size comment_size attributes local_offset name type mode time want_dos central_time
  : >"$tmp/entries"
  size=$(stat -c %s -- "$1")
  # No comment, one disk: the end record is the last 22 bytes.
  if ! bytes "$1" $((size - 22)) 22 || [[ $(u32 0) != $((0x06054b50)) ]]; then
    fail "$1" "does not end with a zip's end of central directory record, or has a comment"
    return 1
  fi
  count=$(u16 10) cd_size=$(u32 12) cd_offset=$(u32 16)
  if [[ $(u16 4)/$(u16 6)/$(u16 8) != 0/0/$count ]] || ((cd_offset + cd_size != size - 22)); then
    fail "$1" "its central directory is not one whole, just before its end record"
    return 1
  fi
  bytes "$1" "$cd_offset" "$cd_size" || return 1
  local central=("${bytes[@]}")
  p=0
  for ((k = 0; k < count; k++)); do
    bytes=("${central[@]}")
    if ((p + 46 > cd_size)) || [[ $(u32 "$p") != $((0x02014b50)) ]]; then
      fail "$1" "its central directory holds fewer entries than its end record says"
      return 1
    fi
    made=${bytes[p + 5]} flags=$(u16 $((p + 8))) method=$(u16 $((p + 10)))
    dos_time=$(u16 $((p + 12))) dos_date=$(u16 $((p + 14)))
    name_size=$(u16 $((p + 28))) extra_size=$(u16 $((p + 30))) comment_size=$(u16 $((p + 32)))
    attributes=$(u32 $((p + 38))) local_offset=$(u32 $((p + 42)))
    if ! bytes_text $((p + 46)) "$name_size"; then
      fail "$1" "entry $((k + 1)) has a name with bytes that are not printable ASCII"
      return 1
    fi
    name=$text
    zip_extra "$1" "$name" central $((p + 46 + name_size)) "$extra_size"
    central_time=$unix_time
    p=$((p + 46 + name_size + extra_size + comment_size))

    ((made == 3)) || fail "$1" "$name: made on system $made, not Unix, so its modes are not Unix modes"
    ((flags & 1)) && fail "$1" "$name: encrypted"
    ((method == 0 || method == 8)) || fail "$1" "$name: compressed by method $method, not stored or deflated"
    case $(((attributes >> 16) & 0170000)) in
      $((0100000))) type=- ;;
      $((0040000))) type=d ;;
      $((0120000))) type=l ;;
      $((0020000))) type=c ;;
      $((0060000))) type=b ;;
      $((0010000))) type=p ;;
      *) type='?' ;;
    esac
    mode=$(printf '%04o' $(((attributes >> 16) & 07777)))
    if [[ $type == d && $name != */ || $type != d && $name == */ ]]; then
      fail "$1" "$name: its name and its attributes disagree on whether it is a folder"
    fi

    # The local header: the same name, and its own extra fields.
    if ! bytes "$1" "$local_offset" 30 || [[ $(u32 0) != $((0x04034b50)) ]]; then
      fail "$1" "$name: no local header where the central directory says"
      continue
    fi
    name_size=$(u16 26) extra_size=$(u16 28)
    if ! bytes "$1" $((local_offset + 30)) $((name_size + extra_size)) ||
      ! bytes_text 0 "$name_size" || [[ $text != "$name" ]]; then
      fail "$1" "$name: its local header names another entry"
      continue
    fi
    zip_extra "$1" "$name" local "$name_size" "$extra_size"
    if [[ $unix_time != "$central_time" ]]; then
      fail "$1" "$name: its local and central time fields disagree"
    fi

    # The time, from the time field that unzip takes, else DOS's own, in
    # UTC, as the archive was made.
    printf -v want_dos '%04d-%02d-%02dT%02d:%02d:%02d' $(((dos_date >> 9) + 1980)) \
      $(((dos_date >> 5) & 15)) $((dos_date & 31)) $((dos_time >> 11)) $(((dos_time >> 5) & 63)) \
      $(((dos_time & 31) * 2))
    if [[ -n $unix_time ]]; then
      printf -v time '%(%Y-%m-%dT%H:%M:%S)T' "$unix_time"
      # DOS times are in steps of 2 seconds.
      [[ ${time:0:17}$(printf %02d $((10#${time:17:2} / 2 * 2))) == "$want_dos" ]] ||
        fail "$1" "$name: its DOS time $want_dos is not its Unix time $time"
    else
      time=$want_dos
    fi
    printf '%s\t%s\t%s\t%s\n' "$type" "$mode" "$time" "$name" >>"$tmp/entries"
  done
  ((p == cd_size)) || fail "$1" "its central directory has bytes after its last entry"
}

# check_entries ARCHIVE TOP BINARY FILES: check each entry of $tmp/entries:
# below TOP, literally; no ..; a file or folder, of the right mode; listed
# once; stamped with the release time. FILES are the files the archive must
# hold, one a line, or empty for the source archive, whose files are its
# commit's.
check_entries() {
  local type mode time name rest component want_mode
  local -A seen
  while IFS=$'\t' read -r type mode time name; do
    if [[ $name == /* ]]; then
      fail "$1" "$name: an absolute name"
    fi
    rest=/$name/
    for component in .. .; do
      [[ $rest == *"/$component/"* ]] && fail "$1" "$name: a $component component in its name"
    done
    if [[ $name != "$2"/* && $name != "$2/" ]]; then
      fail "$1" "$name: outside the top folder $2/"
    fi
    if [[ -n ${seen[$name]-} ]]; then
      fail "$1" "$name: listed more than once"
    fi
    seen[$name]=1
    case $type in
      d) want_mode=0755 ;;
      -)
        if [[ $name == "$2/$3" ]]; then
          want_mode=0755
        elif [[ -z $4 && $mode == 0755 ]]; then
          want_mode=0755 # a script in the source
        else
          want_mode=0644
        fi ;;
      l) fail "$1" "$name: a symbolic link, not a file" ;;
      h) fail "$1" "$name: a hard link, not a file" ;;
      c) fail "$1" "$name: a character device, not a file" ;;
      b) fail "$1" "$name: a block device, not a file" ;;
      p) fail "$1" "$name: a FIFO, not a file" ;;
      *) fail "$1" "$name: an entry of type $type, not a file" ;;
    esac
    if [[ $type == [-d] && $mode != "$want_mode" ]]; then
      fail "$1" "$name: mode $mode, not $want_mode"
    fi
    if [[ -z $release_time ]]; then
      release_time=$time release_time_from=$1
    elif [[ $time != "$release_time" ]]; then
      fail "$1" "$name: stamped $time, not with the release time $release_time (of $release_time_from)"
    fi
    if [[ -n $4 && $type == - && $'\n'$4$'\n' != *$'\n'"${name#"$2/"}"$'\n'* ]]; then
      fail "$1" "$name: not a file of the release"
    elif [[ -n $4 && $type == d && $'\n'$4 != *$'\n'"${name#"$2/"}"* ]]; then
      fail "$1" "$name: not a folder of the release"
    fi
  done <"$tmp/entries"
  if [[ -n $4 ]]; then
    while read -r name; do
      [[ -n ${seen[$2/$name]-} ]] || fail "$1" "$2/$name: missing"
    done <<<"$4"
  fi
}

# unpack ARCHIVE: unpack into $tmp/unpacked, with a tool that leaves out ..
# and leading / and gives nothing its owner, then check that it unpacked the
# files the entry list names and nothing else.
unpack() {
  local out got want
  rm -rf "$tmp/unpacked"
  mkdir "$tmp/unpacked"
  if [[ $1 == *.zip ]]; then
    out=$(unzip -qq -n "$1" -d "$tmp/unpacked" 2>&1)
  else
    out=$(tar -xzf "$1" -C "$tmp/unpacked" --no-same-owner --no-same-permissions 2>&1)
  fi
  # shellcheck disable=SC2181
  if (($? != 0)) || [[ -n $out ]]; then
    fail "$1" "cannot unpack it: $out"
    return 1
  fi
  got=$(cd "$tmp/unpacked" && find . -mindepth 1 \( -type f -printf 'file %P\n' \) -o \
    \( ! -type d -printf 'other %P\n' \) | sort)
  want=$(awk -F '\t' '$1 == "-" { print "file " $4 }' "$tmp/entries" | sort)
  if [[ $got != "$want" ]]; then
    fail "$1" "unpacked to other files than its entry list names: $(diff <(echo "$want") <(echo "$got") | grep '^[<>]')"
    return 1
  fi
}

# same_file ARCHIVE ENTRY FILE: ENTRY, unpacked, is FILE, of the release.
same_file() {
  local where
  if [[ ! -f $tmp/unpacked/$2 ]]; then
    return # missing, said already
  elif ! where=$(cmp -- "$tmp/unpacked/$2" "$3" 2>&1); then
    fail "$1" "$2: not the release's $(basename "$3") (of $release_from): it differs at ${where##*: }"
  fi
}

# The release's own files, into $tmp/release: those of the source archive in
# the set once it has been checked, else those of the commit checked out, else
# of this tree.
release_files() {
  local file
  rm -rf "$tmp/release"
  mkdir "$tmp/release"
  for file in README.md CHANGELOG.md LICENSE alphabet.1.in; do
    if [[ -n ${1-} ]]; then
      cp -- "$tmp/source/alphabet-$version/$file" "$tmp/release/"
    elif $in_git; then
      git -C "$root" show "HEAD:$file" >"$tmp/release/$file"
    else
      cp -- "$root/$file" "$tmp/release/"
    fi || return 1
  done
  if [[ -n ${1-} ]]; then
    release_from=$1
  elif $in_git; then
    release_from="commit $(git -C "$root" rev-parse --short HEAD)"
  else
    release_from="the tree $root"
  fi
}

# check_source ARCHIVE: the source archive is what git archive makes of the
# commit it names, made as cmake/source-archive.cmake makes it, from the
# commit's objects alone, so that no attributes file of this clone's or the
# user's changes it.
check_source() {
  local commit made objects top=alphabet-$version differ entry
  [[ -f $tmp/unpacked/$top/CHANGELOG.md ]] && has_changelog_entry "$tmp/unpacked/$top/CHANGELOG.md" "$version"
  if ! grep -q "^project(alphabet VERSION ${version//./\\.}[ )]" "$tmp/unpacked/$top/CMakeLists.txt" 2>/dev/null; then
    fail "$1" "$top/CMakeLists.txt: its project() is not version $version"
  fi
  if ! gzip -dc -- "$1" >"$tmp/source.tar" || ! commit=$(git get-tar-commit-id <"$tmp/source.tar") ||
    [[ -z $commit ]]; then
    fail "$1" "names no commit in its first header, as git archive writes one"
    return
  fi
  if ! $in_git; then
    not_checked "$1" "that it is what git archive makes of commit $commit: $root is not a git clone"
    # The tree's own files are the release's: each file of the archive must be
    # one of them.
    while IFS= read -r entry; do
      cmp -s -- "$tmp/unpacked/$top/$entry" "$root/$entry" || fail "$1" "$top/$entry: not the file $root/$entry"
    done < <(cd "$tmp/unpacked/$top" && find . -type f -printf '%P\n' | sort)
    return
  fi
  if ! git -C "$root" cat-file -e "$commit^{commit}" 2>/dev/null; then
    fail "$1" "names commit $commit, which is not in $root"
    return
  fi
  # A repository of no files but the clone's objects: no info/attributes.
  rm -rf "$tmp/git"
  if ! objects=$(git -C "$root" rev-parse --path-format=absolute --git-path objects) ||
    ! git init -q --bare --template= "$tmp/git" || ! mkdir -p "$tmp/git/objects/info" ||
    ! echo "$objects" >"$tmp/git/objects/info/alternates" ||
    ! made=$(git --git-dir="$tmp/git" -c core.attributesFile=/dev/null -c tar.umask=022 \
      -c "tar.tar.gz.command=gzip -cn" archive --format=tar.gz --prefix="$top/" \
      --output="$tmp/made.tar.gz" "$commit" 2>&1); then
    fail "$1" "git archive cannot make commit $commit: $made"
    return
  fi
  cmp -s -- "$1" "$tmp/made.tar.gz" && return
  # Say which entries differ, if any do.
  mkdir "$tmp/made"
  tar -xzf "$tmp/made.tar.gz" -C "$tmp/made" --no-same-owner
  differ=$(diff -rq "$tmp/made/$top" "$tmp/unpacked/$top" 2>&1 | sed "s|$tmp/made/||g; s|$tmp/unpacked/||g")
  rm -rf "$tmp/made"
  if [[ -n $differ ]]; then
    while IFS= read -r entry; do
      fail "$1" "not what git archive makes of commit $commit: $entry"
    done <<<"$differ"
  elif cmp -s <(gzip -dc -- "$1") <(gzip -dc -- "$tmp/made.tar.gz"); then
    fail "$1" "not what git archive makes of commit $commit: the same tar, compressed otherwise"
  else
    fail "$1" "not what git archive makes of commit $commit: the same files, with other entry data"
  fi
}

# check_binary ARCHIVE TARGET: the binary and the documents of a target's
# archive.
check_binary() {
  local top=${1%."${extension[$2]}"} system=${2%%-*} kind pair entry file imports warnings page
  local bin=$top/${binary[$2]}
  for pair in ${documents[$system]}; do
    entry=$top/${pair%%:*} file=${pair#*:}
    if [[ $file == alphabet.1.in ]]; then
      # The page as configure_file makes it, with this release's date.
      # shellcheck disable=SC2016 # CMake variables
      printf '%s\n' 'configure_file("${alphabet_page_in}" "${alphabet_page}" @ONLY)' >"$tmp/page.cmake"
      cmake -DPROJECT_VERSION="$version" -Drelease_date="${release_time%%T*}" \
        -Dalphabet_page_in="$tmp/release/$file" -Dalphabet_page="$tmp/release/alphabet.1" \
        -P "$tmp/page.cmake" || fail "$1" "cannot make the release's manual page"
      file=alphabet.1
      page=$tmp/unpacked/$entry
      warnings=$(groff -man -ww -z "$page" 2>&1)
      [[ $? == 0 && -z $warnings ]] || fail "$1" "$entry: groff warns: $warnings"
      grep -q "^\.TH .* \"alphabet $version\"" "$page" || fail "$1" "$entry: does not give version $version"
    fi
    same_file "$1" "$entry" "$tmp/release/$file"
  done
  # shellcheck disable=SC2086 # the documents, one a word
  entry=$(printf '%s\n' ${documents[$system]} | sed -n 's/:CHANGELOG.md$//p')
  has_changelog_entry "$tmp/unpacked/$top/$entry" "$version"

  kind=$(file -b -- "$tmp/unpacked/$bin") || fail "$1" "$bin: file cannot tell what it is"
  # shellcheck disable=SC2053 # a pattern
  [[ $kind == ${processor[$2]} ]] || fail "$1" "$bin: $kind, not a $2 binary"
  if [[ $system == windows ]]; then
    [[ $kind == *"(stripped to external PDB)"* ]] || fail "$1" "$bin: not stripped: $kind"
    # The C and C++ runtimes are linked in: it imports system DLLs only.
    if ! imports=$(objdump -p -- "$tmp/unpacked/$bin" 2>&1); then
      fail "$1" "$bin: objdump cannot read its imports: $imports"
    else
      imports=$(sed -n 's/^\tDLL Name: //p' <<<"$imports")
      if [[ -z $imports ]]; then
        fail "$1" "$bin: objdump lists no DLLs that it imports"
      elif grep -Eivx '(kernel32|msvcrt|ntdll|user32|advapi32|ucrtbase|api-ms-win-.*)\.dll' <<<"$imports" | grep -q .; then
        fail "$1" "$bin: imports DLLs that Windows does not have: $imports"
      fi
    fi
  else
    # file says "static-pie linked" for a static-pie binary.
    [[ $kind == *@(statically|static-pie)" linked"*", stripped" ]] || fail "$1" "$bin: not static and stripped: $kind"
  fi
  launcher "$2" && run_cases "$tmp/unpacked/$bin"
}

# check ARCHIVE TARGET: check one archive, TARGET empty for the source.
check() {
  local archive=$1 target=$2 line sum top before ok=true complete=true files=
  top=${archive%.tar.gz} top=${top%.zip}
  # The checksum file is one line, for this archive and no other.
  line=$(cat -- "$archive.sha256" 2>&1)
  if ! [[ $line =~ ^[0-9a-f]{64}\ \ (.*)$ && ${BASH_REMATCH[1]} == "$archive" ]]; then
    fail "$archive" "$archive.sha256 is not the one checksum line of $archive: $line"
  fi
  sum=$(sha256sum -c -- "$archive.sha256" 2>&1) || fail "$archive" "$sum"

  if [[ -n $target ]]; then
    # shellcheck disable=SC2086
    files=$(printf '%s\n' ${documents[${target%%-*}]} "${binary[$target]}" | sed 's/:.*//')
    files=$(sort <<<"$files")
  fi
  before=$failures
  if [[ $archive == *.zip ]]; then zip_entries "$archive"; else tar_entries "$archive"; fi
  check_entries "$archive" "$top" "${target:+${binary[$target]}}" "$files"
  if ((failures == before)) && unpack "$archive"; then
    if [[ -z $target ]]; then
      check_source "$archive"
      if $ok; then
        rm -rf "$tmp/source" && mv "$tmp/unpacked" "$tmp/source" && release_files "$archive"
      fi
    else
      check_binary "$archive" "$target"
    fi
  elif ((failures != before)); then
    echo "$archive: not unpacked" >&2
  fi
  rm -rf "$tmp/unpacked"

  if $ok && $complete; then
    echo "$archive: good"
    ((passed++))
  elif $ok; then
    echo "$archive: good in every check that could be made"
    ((unchecked++))
  else
    ((failed++))
  fi
}

# The archives to check, each with its target.
declare -A want=()
if [[ -n $only ]]; then
  if [[ $only == "alphabet-$version.tar.gz" ]]; then
    want[$only]=source
  fi
  for target in "${targets[@]}"; do
    [[ $only == "alphabet-$version-$target.${extension[$target]}" ]] && want[$only]=$target
  done
  if [[ -z ${want[$only]-} ]]; then
    echo "$only: not an archive of release $version" >&2
    exit 1
  fi
  names=("$only")
else
  names=("alphabet-$version.tar.gz")
  want[${names[0]}]=source
  for target in "${targets[@]}"; do
    names+=("alphabet-$version-$target.${extension[$target]}")
    want[${names[-1]}]=$target
  done
fi

cd "$dir" || exit 2
release_time='' release_time_from=
if [[ -n $only ]] && $in_git; then
  # One archive, of the commit checked out: it carries that commit's time.
  release_time=$(git -C "$root" log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%S) ||
    { echo "release: git cannot give HEAD's time" >&2; exit 1; }
  release_time_from="HEAD, $(git -C "$root" rev-parse --short HEAD)"
fi
release_files || { echo "release: cannot read the release's own files" >&2; exit 1; }
if [[ -z $only ]]; then
  # The whole set and nothing else: no other version's archive, no hidden or
  # partial file.
  set_ok=true
  shopt -s dotglob nullglob
  for f in *; do
    if [[ -z ${want[${f%.sha256}]-} || ! -f $f || -L $f ]]; then
      echo "$dir: $f: not a file of release $version" >&2
      set_ok=false
    fi
  done
  shopt -u dotglob nullglob
  for name in "${names[@]}"; do
    for f in "$name" "$name.sha256"; do
      [[ -f $f ]] || { echo "$dir: $f: missing" >&2; set_ok=false; }
    done
  done
  $set_ok || ((failed++))
fi

for name in "${names[@]}"; do
  # Neither file is read unless both are plain files: a checksum file that
  # is a link to /etc/shadow would be printed.
  for f in "$name" "$name.sha256"; do
    if [[ ! -f $f || -L $f ]]; then
      echo "$name: not checked: $f is missing, or not a plain file" >&2
      ((failed++))
      continue 2
    fi
  done
  target=${want[$name]}
  check "$name" "${target#source}"
done
summary="release: $passed passed, $failed failed"
((unchecked == 0)) || summary+=", $unchecked not wholly checked"
echo "$summary"
((failed == 0)) || exit 1
((unchecked == 0)) || exit 3
