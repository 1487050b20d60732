#!/usr/bin/env bash
# The alphabet test table. Each case runs the program once as a process, set up
# the way the case says, and compares its exit status, every byte of its
# standard output and its standard error with what the case expects.
#
# usage: tests/cases.sh --list
#        tests/cases.sh --output
#        tests/cases.sh CASE PROGRAM [LAUNCHER...]
#   --list    print the name of each case, one a line
#   --output  print what the program writes, its bytes alone: the checks
#             outside the table read it here, so that it is written once
#   CASE      the case to run
#   PROGRAM   the built binary
#   LAUNCHER  the command that runs a cross-built PROGRAM (wine, say); none for
#             a native build
# A case exits 0 if the program passes it, 1 if not, and 77, skipped, when it
# needs a tool that this system lacks (as GNU's test suites do), saying which.
# It needs bash 4.4 or later.
set -u

alphabet=aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTuUvVwWxXyYzZ
write_error="alphabet: write error:"

# run [ARG...]: run the program behind the command in $wrap, if any; its
# standard error goes to $err and its exit status to $status. The case
# redirects its standard input and output.
wrap=()
run() {
  "${wrap[@]}" "${launcher[@]}" "$program" "$@" 2>"$err"
  status=$?
}

# skip_unless WHAT COMMAND...: skip the case, saying on one line that it needs
# WHAT, unless COMMAND runs here and succeeds. Of what COMMAND says, only the
# first line that is not blank is given: the rest is often its usage.
skip_unless() {
  local what=$1 said why=
  shift
  if ! said=$("$@" 2>&1 </dev/null >/dev/null); then
    while IFS= read -r why && [[ $why != *[![:space:]]* ]]; do :; done <<<"$said"
    why=${why//[[:cntrl:]]/ }
    echo "skipped: this case needs $what${why:+ ($why)}"
    exit 77
  fi
}

# Opens $dead, a pipe whose reader has gone before the program writes to it.
dead_pipe() {
  exec {dead}> >(:)
  wait $!
}

# want STATUS OUTPUT ERROR: what the case expects. OUTPUT is matched byte for
# byte; ERROR is the one line expected on standard error (a pattern, without
# its line end), or empty for none.
want() {
  local ok=true got_err want_err=${3:+$3$eol}
  printf %s "$2" >"$tmp/want"
  got_err=$(cat "$err" && printf .) && got_err=${got_err%.}
  if [[ $status != "$1" ]]; then
    echo "exit status: got $status, want $1"
    ok=false
  fi
  if ! cmp -s "$out" "$tmp/want"; then
    printf 'standard output: got\n%s\nwant\n%s\n' "$(od -An -c "$out")" "$(od -An -c "$tmp/want")"
    ok=false
  fi
  # shellcheck disable=SC2053 # $want_err is a pattern
  if [[ $got_err != $want_err ]]; then
    printf 'standard error: got\n%s\nwant\n%s\n' "$(od -An -c "$err")" "${3:-nothing}"
    # shellcheck disable=SC2053
    if [[ ${got_err//$'\r'/} == ${want_err//$'\r'/} ]]; then
      echo "only the line end differs: got $(line_end "$got_err"), want $(line_end "$want_err")"
    fi
    ok=false
  fi
  $ok
}

# line_end TEXT: how TEXT ends its line, CR LF or LF.
line_end() {
  if [[ $1 == *$'\r\n' ]]; then echo "CR LF"; else echo "LF"; fi
}

# The table: each function case_NAME is the case NAME, and --list names them
# all, so a case cannot be defined and yet go unlisted.

# The alphabet and nothing else: no line terminator, and on Windows, where
# standard output is a text-mode stream, no carriage return either.
case_writes_alphabet_to_file() {
  run >"$out"
  want 0 "$alphabet" ""
}

case_writes_alphabet_to_pipe() {
  run > >(cat >"$out")
  wait $!
  want 0 "$alphabet" ""
}

case_ignores_arguments() {
  local all=(x -n --help --version -- - '' ' ' 'a b' '*' $'\n' "$(printf 'é\t%.0s' {1..100})")
  local arg ok=true
  run "${all[@]}" >"$out"
  want 0 "$alphabet" "" || ok=false
  # Each one alone as well: a program that took --help only when it came
  # alone would pass the run above.
  for arg in "${all[@]}"; do
    run "$arg" >"$out"
    want 0 "$alphabet" "" || { echo "with the one argument $(printf %q "$arg")"; ok=false; }
  done
  $ok
}

# On a terminal too, the alphabet and nothing else: no line end for the
# prompt's sake. Standard error goes to its own file.
case_writes_alphabet_to_terminal() {
  local command
  skip_unless "util-linux's script and a pseudo-terminal" script -qec true /dev/null
  printf -v command '%q ' "${launcher[@]}" "$program"
  SHELL=$BASH script -qec "$command 2>$(printf %q "$err")" /dev/null </dev/null >"$tmp/terminal"
  status=$?
  sed "$terminal_noise" "$tmp/terminal" >"$out"
  want 0 "$alphabet" ""
}

case_ignores_empty_stdin() {
  run </dev/null >"$out"
  want 0 "$alphabet" ""
}

case_ignores_closed_stdin() {
  run <&- >"$out"
  want 0 "$alphabet" ""
}

# Standard input is not the program's: what it could read at once, a file, is
# all still there for whatever reads it next.
case_leaves_stdin_unread() {
  local ok=true
  printf 'the next command reads this\n' >"$tmp/in"
  exec {in}<"$tmp/in"
  run <&"$in" >"$out"
  cat <&"$in" >"$tmp/unread"
  want 0 "$alphabet" "" || ok=false
  if ! cmp -s "$tmp/in" "$tmp/unread"; then
    echo "standard input: $(wc -c <"$tmp/unread") of its $(wc -c <"$tmp/in") bytes were left unread"
    ok=false
  fi
  $ok
}

# Under an emulator the launcher sets what the emulator itself needs, so the
# program sees no variables but those.
case_ignores_empty_environment() {
  wrap=(env -i)
  run >"$out"
  want 0 "$alphabet" ""
}

# The same bytes in the locales that the system has, not only in C: the
# first four it lists, as a system with every locale has hundreds, and each
# is a run of the program. (Wine's launcher sets its own LC_ALL after the
# case's: under wine only LANG varies.)
case_ignores_locale() {
  local locales=() loc ok=true
  skip_unless "locale, to list the locales" locale -a
  while IFS= read -r loc && ((${#locales[@]} < 4)); do
    [[ $loc == @(C|POSIX) ]] || locales+=("$loc")
  done < <(locale -a)
  if ((${#locales[@]} == 0)); then
    echo "skipped: this case needs a locale other than C and POSIX, and locale -a lists none"
    exit 77
  fi
  for loc in "${locales[@]}"; do
    wrap=(env LANG="$loc" LC_ALL="$loc")
    run >"$out"
    want 0 "$alphabet" "" || { echo "in the locale $loc"; ok=false; }
  done
  $ok
}

case_reports_full_disk() {
  skip_unless /dev/full test -c /dev/full -a -w /dev/full
  run >/dev/full
  want 1 "" "$write_error No space left on device"
}

case_reports_closed_stdout() {
  run >&-
  want 1 "" "$write_error Bad file descriptor"
}

case_reports_broken_pipe_if_sigpipe_ignored() {
  skip_unless "GNU env's --ignore-signal (coreutils 8.31 or later)" env --ignore-signal=PIPE true
  dead_pipe
  wrap=(env --ignore-signal=PIPE)
  run >&"$dead"
  want 1 "" "$broken_pipe"
}

# Like other programs that write to a pipe, it dies of SIGPIPE, quietly, when
# the pipe's reader has gone.
case_keeps_default_sigpipe() {
  skip_unless "GNU env's --default-signal (coreutils 8.31 or later)" env --default-signal=PIPE true
  dead_pipe
  wrap=(env --default-signal=PIPE)
  run >&"$dead"
  want "${sigpipe_death[@]}"
}

# List the cases, print the output, or set up and run the case asked for.
if (($# == 1)) && [[ $1 == --list ]]; then
  declare -F | sed -n 's/^declare -f case_//p'
  exit
fi
if (($# == 1)) && [[ $1 == --output ]]; then
  printf %s "$alphabet"
  exit
fi
if (($# < 2)); then
  echo "usage: $0 --list | --output | CASE PROGRAM [LAUNCHER...]" >&2
  exit 2
fi
if ! declare -F "case_$1" >/dev/null; then
  echo "$0: no such case: $1" >&2
  exit 2
fi

name=$1 program=$2
shift 2
launcher=("$@")

broken_pipe="$write_error Broken pipe"
sigpipe_death=($((128 + 13)) "" "")
eol=$'\n'
terminal_noise=
if [[ $program == *.exe ]]; then
  # Standard error is a text-mode stream on Windows, so its lines end in CR LF.
  # Windows has no SIGPIPE, so a broken pipe is a write error like any other,
  # and its C runtimes word it their own way ("Invalid argument" under wine).
  eol=$'\r\n'
  broken_pipe="$write_error *"
  sigpipe_death=(1 "" "$broken_pipe")
  # Wine's console hides the cursor before each character it writes to a
  # terminal and shows it again after: the terminal's bytes, not the program's.
  terminal_noise='s/\x1b\[?25[lh]//g'
fi

# A TMPDIR that this user cannot write to is passed over, as GCC passes it
# over: root's, say, when the table runs as another user in root's
# environment.
tmp=$(mktemp -d 2>/dev/null) || tmp=$(TMPDIR=/tmp mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT
out=$tmp/out err=$tmp/err
: >"$out"

"case_$name"
