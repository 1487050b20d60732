#!/usr/bin/env bash
# Check release archives as a user gets them: each checksum matches; each
# archive unpacks to one folder with exactly the files it should hold, all
# owned by root; the binary in it is static and stripped, and passes the whole
# test table, natively or under the emulator that its target's toolchain file
# names; the manual page is clean and the changelog has the version.
#
# usage: tests/release.sh [DIR]
#   DIR  the folder of archives and their .sha256 files; build/packages of
#        this project by default
set -u
# The repository is the one this script is in, whatever git hooks say.
unset GIT_DIR GIT_WORK_TREE

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
dir=$(cd "${1:-$root/build/packages}" && pwd) || exit 2

tmp=$(mktemp -d) || exit 2
cleanup() {
  # Wine's server outlives the program it ran by a few seconds; let it end
  # before its prefix is removed.
  if [[ -d $tmp/wine ]]; then WINEPREFIX=$tmp/wine wineserver -w; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

passed=0 failed=0
# fail ARCHIVE WHAT: say what is wrong with ARCHIVE.
fail() {
  echo "$1: $2" >&2
  ok=false
}

# launcher SYSTEM-PROCESSOR: set $launcher to what runs a binary for that
# target here: nothing for this machine's own, else the emulator that its
# toolchain file names, with the emulator's state under $tmp.
launcher() {
  launcher=()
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
    >"$tmp/emulator.cmake"
  # A script's CMAKE_BINARY_DIR is the folder it runs in.
  emulator=$(cd "$tmp" && cmake -P emulator.cmake 2>&1) || {
    fail "$archive" "$emulator"
    return 1
  }
  IFS=';' read -ra launcher <<<"$emulator"
}

# run_cases PROGRAM: run the whole test table against PROGRAM.
run_cases() {
  local case out
  # An emulator may set itself up on its first start, and say so.
  "${launcher[@]}" "$1" >/dev/null 2>&1
  while read -r case; do
    if ! out=$(bash "$here/cases.sh" "$case" "$1" "${launcher[@]}" 2>&1); then
      fail "$archive" "$(basename "$1") fails the case $case:"$'\n'"$out"
    fi
  done < <(bash "$here/cases.sh" --list)
}

# has_changelog_entry FILE VERSION
has_changelog_entry() {
  grep -Eq "^## \[${2//./\\.}\] - [0-9]{4}-[0-9]{2}-[0-9]{2}\$" "$1" ||
    fail "$archive" "$1 has no entry for $2"
}

shopt -s nullglob
cd "$dir" || exit 2
archives=(*.tar.gz *.zip)
if ((${#archives[@]} == 0)); then
  echo "release: no archives in $dir" >&2
  exit 1
fi
stray=$(for f in *; do
  case $f in
    *.tar.gz | *.zip) [[ -f $f.sha256 ]] || echo "$f has no .sha256 beside it" ;;
    *.sha256) [[ -f ${f%.sha256} ]] || echo "$f checks an archive that is not there" ;;
    *) echo "$f is neither an archive nor a checksum" ;;
  esac
done)
if [[ -n $stray ]]; then
  echo "$dir: $stray" >&2
  ((failed++))
fi

for archive in "${archives[@]}"; do
  ok=true
  # The checksum file is one line, for this archive and no other.
  line=$(cat "$archive.sha256")
  if ! [[ $line =~ ^[0-9a-f]{64}\ \ (.*)$ && ${BASH_REMATCH[1]} == "$archive" ]]; then
    fail "$archive" "$archive.sha256 is not the one checksum line of $archive: $line"
  fi
  sum=$(sha256sum -c "$archive.sha256" 2>&1) || fail "$archive" "$sum"

  # alphabet-VERSION-SYSTEM-PROCESSOR, or alphabet-VERSION for the source.
  top=${archive%.tar.gz} top=${top%.zip}
  name=${top#alphabet-}
  version=${name%%-*} target=${name#"$version"} target=${target#-}

  # One top folder, and every entry owned by 0/0.
  if [[ $archive == *.zip ]]; then
    entries=$(zipinfo -1 "$archive") || fail "$archive" "zipinfo cannot read it"
    # Info-ZIP shows a Unix UID/GID field's bytes as: 01, size, uid, size, gid.
    owners=$(zipinfo -v "$archive" | grep -A1 'Unix UID/GID' | sed -n 's/^ *\(01 .*\)\.$/\1/p')
    grep -Evx '01 0[1-8]( 00)+ 0[1-8]( 00)+' <<<"$owners" | grep -q . &&
      fail "$archive" "entries owned by another user than root: $owners"
  else
    entries=$(tar -tzf "$archive") || fail "$archive" "tar cannot read it"
    owners=$(tar --numeric-owner -tvzf "$archive" | awk '$2 != "0/0"')
    [[ -z $owners ]] || fail "$archive" "entries owned by another user than root:"$'\n'"$owners"
  fi
  outside=$(grep -v "^$top/" <<<"$entries")
  [[ -z $outside ]] || fail "$archive" "entries outside $top/:"$'\n'"$outside"

  # The files, by their names in the archive below the top folder.
  files=$(grep -v '/$' <<<"$entries" | while IFS= read -r entry; do echo "${entry#"$top/"}"; done |
    LC_ALL=C sort)

  mkdir "$tmp/unpacked"
  (cd "$tmp/unpacked" && cmake -E tar xf "$dir/$archive") || fail "$archive" "cannot unpack it"
  unpacked=$tmp/unpacked/$top

  if [[ -z $target ]]; then
    # The source: every file of the commit that git archive recorded in it.
    if commit=$(gzip -dc "$archive" | git get-tar-commit-id) &&
      want=$(git -C "$root" ls-tree -r --name-only "$commit"); then
      want=$(LC_ALL=C sort <<<"$want")
      [[ $files == "$want" ]] || fail "$archive" "holds"$'\n'"$files"$'\n'"not the files of $commit:"$'\n'"$want"
    else
      fail "$archive" "its commit is not in $root, so its files cannot be checked"
    fi
    has_changelog_entry "$unpacked/CHANGELOG.md" "$version"
  elif [[ $archive == *.zip ]]; then
    want=$'CHANGELOG.md\nLICENSE\nREADME.md\nalphabet.exe'
    [[ $files == "$want" ]] || fail "$archive" "holds"$'\n'"$files"$'\n'"not"$'\n'"$want"
    exe=$unpacked/alphabet.exe
    kind=$(file -b "$exe")
    [[ $kind == *"(console)"*"(stripped to external PDB)"* ]] || fail "$archive" "alphabet.exe is $kind"
    imports=$(objdump -p "$exe" | sed -n 's/^\tDLL Name: //p')
    grep -Eivx '(kernel32|msvcrt|ntdll|user32|advapi32|ucrtbase|api-ms-win-.*)\.dll' <<<"$imports" |
      grep -q . && fail "$archive" "alphabet.exe imports DLLs that Windows does not have:"$'\n'"$imports"
    has_changelog_entry "$unpacked/CHANGELOG.md" "$version"
    launcher "$target" && run_cases "$exe"
  else
    want=$'bin/alphabet\nshare/doc/alphabet/CHANGELOG.md\nshare/doc/alphabet/LICENSE\nshare/doc/alphabet/README.md\nshare/man/man1/alphabet.1'
    [[ $files == "$want" ]] || fail "$archive" "holds"$'\n'"$files"$'\n'"not"$'\n'"$want"
    bin=$unpacked/bin/alphabet
    kind=$(file -b "$bin")
    # file says "static-pie linked" for a static-pie binary.
    [[ $kind == *@(statically|static-pie)" linked"*", stripped" ]] || fail "$archive" "bin/alphabet is $kind"
    page=$unpacked/share/man/man1/alphabet.1
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [[ $? == 0 && -z $warnings ]] || fail "$archive" "the manual page: $warnings"
    grep -q "^\.TH .* \"alphabet $version\"" "$page" || fail "$archive" "the manual page does not give version $version"
    has_changelog_entry "$unpacked/share/doc/alphabet/CHANGELOG.md" "$version"
    launcher "$target" && run_cases "$bin"
  fi
  rm -rf "$tmp/unpacked"

  if $ok; then
    echo "$archive: good"
    ((passed++))
  else
    ((failed++))
  fi
done
echo "release: $passed passed, $failed failed"
((failed == 0))
