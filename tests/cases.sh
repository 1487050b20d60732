#!/usr/bin/env bash
# The alphabet test table. Each case runs the program once as a process, set up
# the way the case says, and compares its exit status, every byte of its
# standard output and its standard error with what the case expects.
#
# usage: tests/cases.sh CASE PROGRAM [LAUNCHER...]
#   PROGRAM   the built binary
#   LAUNCHER  the command that runs a cross-built PROGRAM (wine, say); none for
#             a native build
set -u

name=$1 program=$2
shift 2
launcher=("$@")

alphabet=aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTuUvVwWxXyYzZ
write_error="alphabet: write error:"
broken_pipe="$write_error Broken pipe"
sigpipe_death=($((128 + 13)) "" "")
eol=$'\n'
if [[ $program == *.exe ]]; then
  # Standard error is a text-mode stream on Windows, so its lines end in CR LF.
  # Windows has no SIGPIPE, so a broken pipe is a write error like any other,
  # and its C runtimes word it their own way ("Invalid argument" under wine).
  eol=$'\r\n'
  broken_pipe="$write_error *"
  sigpipe_death=(1 "" "$broken_pipe")
fi

tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT
out=$tmp/out err=$tmp/err
: >"$out"

# run [ARG...]: run the program behind the command in $wrap, if any; its
# standard error goes to $err and its exit status to $status. The case
# redirects its standard input and output.
wrap=()
run() {
  "${wrap[@]}" "${launcher[@]}" "$program" "$@" 2>"$err"
  status=$?
}

# Opens $dead, a pipe whose reader has gone before the program writes to it.
dead_pipe() {
  exec {dead}> >(:)
  wait $!
}

# want STATUS OUTPUT ERROR: what the case expects. OUTPUT is matched byte for
# byte; ERROR is the one line expected on standard error (a pattern, without
# its newline), or empty for none.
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
    ok=false
  fi
  $ok
}

# The table. CMake registers each label in it, a name on a line of its own, as
# a test of its own.
case $name in
  # The alphabet and nothing else: no line terminator, and on Windows, where
  # standard output is a text-mode stream, no carriage return either.
  writes_alphabet_to_file)
    run >"$out"
    want 0 "$alphabet" "" ;;
  writes_alphabet_to_pipe)
    run > >(cat >"$out")
    wait $!
    want 0 "$alphabet" "" ;;
  ignores_arguments)
    run x -n --help --version -- - '' ' ' 'a b' '*' $'\n' "$(printf 'é\t%.0s' {1..100})" >"$out"
    want 0 "$alphabet" "" ;;
  ignores_empty_stdin)
    run </dev/null >"$out"
    want 0 "$alphabet" "" ;;
  ignores_closed_stdin)
    run <&- >"$out"
    want 0 "$alphabet" "" ;;
  # Under an emulator the launcher sets what the emulator itself needs, so the
  # program sees no variables but those.
  ignores_empty_environment)
    wrap=(env -i)
    run >"$out"
    want 0 "$alphabet" "" ;;
  reports_full_disk)
    run >/dev/full
    want 1 "" "$write_error No space left on device" ;;
  reports_closed_stdout)
    run >&-
    want 1 "" "$write_error Bad file descriptor" ;;
  reports_broken_pipe_if_sigpipe_ignored)
    dead_pipe
    wrap=(env --ignore-signal=PIPE)
    run >&"$dead"
    want 1 "" "$broken_pipe" ;;
  # Like other filters, the program dies of SIGPIPE, quietly, when its reader
  # has gone.
  keeps_default_sigpipe)
    dead_pipe
    wrap=(env --default-signal=PIPE)
    run >&"$dead"
    want "${sigpipe_death[@]}" ;;
  *)
    echo "no such case: $name" >&2
    exit 2 ;;
esac
