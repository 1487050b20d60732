#!/usr/bin/env bash
# How .ci/run chooses and runs its jobs, run as a process in a clone of its
# own whose path has a space and [ ]: the jobs that --changed REV --list
# gives for each kind of change (committed, staged or not, untracked,
# removed, renamed, ignored), against the table .ci/changes; that every
# file of this tree is in that table; that -j N runs at most N jobs at
# once; and the usage errors, each one line and exit 2.
# usage: tests/ci-run.sh
set -euo pipefail
if (($#)); then
  echo "usage: $0" >&2
  exit 2
fi
cd "$(dirname "$0")/.."

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
repo="$tmp/a clone [1]"
failed=0
# fail WHAT: say what is wrong, and go on to the next case.
fail() {
  echo "ci-run: $*" >&2
  failed=1
}
# git_ ARG...: git in the clone, as a throwaway user of its own.
git_() { git -C "$repo" -c user.name=ci -c user.email=ci@invalid -c commit.gpgsign=false "$@"; }

# The clone: .ci/run and .ci/changes as they are in this work tree, and an
# empty file for each of this tree's files.
mkdir -p "$repo/.ci"
git_ init -q
while IFS= read -r -d '' file; do
  mkdir -p "$repo/$(dirname -- "$file")"
  printf "%s\n" "$file" >"$repo/$file"
done < <(git ls-files -z)
cp .ci/run .ci/changes "$repo/.ci/"
echo build/ >"$repo/.gitignore"
git_ add -A
git_ commit -qm base
git_ tag base

# choose SETUP: the jobs, one a line, that .ci/run --changed base --list
# gives once the shell commands SETUP have changed the clone; their
# standard error in $tmp/err, the exit status in $status.
choose() {
  git_ reset -q --hard base
  git_ clean -qfdx
  (cd "$repo" && eval "$1")
  status=0
  (cd "$repo" && bash .ci/run --changed base --list) >"$tmp/out" 2>"$tmp/err" || status=$?
}

# One change a row: its setup, the jobs it must give (+NAME), those it
# must not (-NAME); = for none at all, * for every job.
while IFS='|' read -r setup wants; do
  [[ -n $setup ]] || continue
  setup=${setup%"${setup##*[! ]}"}
  choose "$setup"
  got=$(<"$tmp/out")
  what="--changed base --list after: $setup"
  [[ $status == 0 && ! -s $tmp/err ]] || fail "$what: exit $status, saying: $(<"$tmp/err")"
  for want in $wants; do
    case $want in
      =) [[ -z $got ]] || fail "$what: gives jobs: ${got//$'\n'/ }" ;;
      '*') [[ $got == "$(bash .ci/run --list)" ]] || fail "$what: gives not every job: ${got//$'\n'/ }" ;;
      +*) grep -qxF -- "${want#+}" <<<"$got" || fail "$what: gives no ${want#+}: ${got//$'\n'/ }" ;;
      -*) ! grep -qxF -- "${want#-}" <<<"$got" || fail "$what: gives ${want#-}: ${got//$'\n'/ }" ;;
    esac
  done
done <<'ROWS'
echo x >>README.md                                             | +tarball -windows-x86
echo x >>release/formats.py                                    | +readers +readers-mutants +release-attacks -windows-x86
echo x >>main.cpp                                              | +default +windows-x86 -release-attacks -tarball
echo x >>main.cpp && git add main.cpp                          | +default +windows-x86
echo x >>main.cpp && git -c user.name=ci -c user.email=ci@invalid commit -qam main | +default +windows-x86
echo x >release/harness.py                                     | +release-attacks +lint -windows-x86
git rm -q cmake/windows-x86.cmake                              | +windows-x86 +checkouts
git mv release/formats.py release/readers.py                   | +readers +readers-mutants +release-attacks
echo x >'cmake/a b [1].cmake'                                  | +default +checkouts -tarball
echo x >>.ci/tarball                                           | +tarball +lint -windows-x86
echo '# x' >>.ci/changes                                       | +ci-run
echo x >>HACKING.md                                            | =
mkdir build && echo x >build/kept                              | =
ROWS

# A file that no row names takes every job, and .ci/run says so.
choose "echo x >'notes [1].txt'"
[[ $(<"$tmp/out") == "$(bash .ci/run --list)" ]] || fail "a file that no row names does not give every job"
[[ $(<"$tmp/err") == ".ci/run: no row of .ci/changes names notes [1].txt, so every job runs" ]] ||
  fail "a file that no row names: .ci/run says: $(<"$tmp/err")"
# Nothing to run is said, and is no failure.
choose "echo x >>HACKING.md"
said=$(cd "$repo" && bash .ci/run --changed base) ||
  fail "a change that no job tests: exit $?"
[[ $said == "No job tests the files changed since base." ]] || fail "a change that no job tests: said: $said"

# Every file of this tree is named by a row of the table: none gives
# every job. (The clone's files are this tree's, each new since an empty
# commit.)
git_ checkout -q --orphan empty
git_ rm -rqf --cached .
git_ commit -q --allow-empty -m empty
git_ reset -q base -- .ci
said=$(cd "$repo" && bash .ci/run --changed empty --list 2>&1 >/dev/null)
[[ -z $said ]] || fail "files that no row of .ci/changes names:"$'\n'"$said"
git_ checkout -qf base
git_ clean -qfdx

# The usage errors: each one line, exit 2.
while IFS='|' read -r args want; do
  [[ -n $args ]] || continue
  status=0
  args=${args%"${args##*[! ]}"}
  eval "set -- $args"
  said=$(cd "$repo" && bash .ci/run "$@" 2>&1) || status=$?
  [[ $status == 2 && $said == "$want" ]] || fail ".ci/run $args: exit $status, saying: $said"
done <<'ROWS'
-j 0                  |.ci/run: -j takes a number of jobs from 1 to 9999, not '0' (see .ci/run --help)
-j x                  |.ci/run: -j takes a number of jobs from 1 to 9999, not 'x' (see .ci/run --help)
-j ''                 |.ci/run: -j takes a number of jobs from 1 to 9999, not '' (see .ci/run --help)
-j                    |.ci/run: -j needs a number of jobs (see .ci/run --help)
--changed nope --list |.ci/run: --changed: no commit of this clone is named 'nope' (see .ci/run --help)
--changed base^{tree} |.ci/run: --changed: no commit of this clone is named 'base^{tree}' (see .ci/run --help)
--changed             |.ci/run: --changed needs a commit (see .ci/run --help)
--changed base lint   |.ci/run: --changed chooses the jobs itself: name no JOB with it (see .ci/run --help)
--list lint           |.ci/run: --list lists every job, or with --changed a change's: name no JOB with it (see .ci/run --help)
--nope                |.ci/run: no option --nope (see .ci/run --help)
nope                  |.ci/run: no job is named 'nope' (see .ci/run --list)
ROWS
# Out of a git clone, as in an unpacked source archive, --changed says so.
mkdir -p "$tmp/no git [1]/.ci"
cp .ci/run .ci/changes "$tmp/no git [1]/.ci/"
status=0
said=$(cd "$tmp/no git [1]" && GIT_CEILING_DIRECTORIES=$tmp bash .ci/run --changed HEAD --list 2>&1) || status=$?
[[ $status == 2 && $said == ".ci/run: --changed compares with a commit, and this tree is no git clone (see .ci/run --help)" ]] ||
  fail "--changed out of a git clone: exit $status, saying: $said"
# A row of the table that names no job stops every run.
echo 'README.md : tarbal' >>"$repo/.ci/changes"
status=0
said=$(cd "$repo" && bash .ci/run --list 2>&1) || status=$?
line=$(grep -c '' "$repo/.ci/changes")
[[ $status == 2 && $said == ".ci/run: .ci/changes:$line: no job is named 'tarbal'" ]] ||
  fail "a row that names no job: exit $status, saying: $said"
git_ checkout -q -- .ci/changes

# -j N: at most N jobs at once. Each job of a table of six counts itself
# in while it runs, and writes down how many ran then.
cat >"$tmp/job" <<'JOB'
exec 9>>"$1/lock"
flock 9; n=$(($(cat "$1/now" 2>/dev/null || echo 0) + 1)); echo "$n" >"$1/now"; echo "$n" >>"$1/peaks"; flock -u 9
sleep 0.5
flock 9; echo $(($(cat "$1/now") - 1)) >"$1/now"; flock -u 9
JOB
job="bash '$tmp/job' '$tmp/count'"
awk -v job="$job" '
  /^jobs=.$/ { print; print "install - true"; for (i = 1; i <= 6; i++) print "j" i " - " job; skip = 1; next }
  skip && /^.$/ { skip = 0 }
  !skip' .ci/run >"$repo/.ci/run"
: >"$repo/.ci/changes"
for n in 1 2 4; do
  rm -rf "$tmp/count" && mkdir "$tmp/count"
  (cd "$repo" && bash .ci/run -j "$n" >"$tmp/run.log" 2>&1) || fail "-j $n: exit $?: $(tail -n 3 "$tmp/run.log")"
  most=$(sort -n "$tmp/count/peaks" | tail -n 1)
  [[ $most == "$n" ]] || fail "-j $n ran $most jobs at once"
done
git_ checkout -q -- .ci/run .ci/changes

((failed == 0)) || exit 1
echo "ci-run: every change gives its jobs, -j bounds them, and each usage error is one line"
