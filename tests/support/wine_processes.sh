# Sourced by the shell tests: Wine paths, and the Wine processes a test started from its own
# folder, found by their command line. Another build tree's processes run the same programs
# from another folder, so they never match.

# The path Wine shows for a Linux path (drive Z:).
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }

# Linux pids of the processes whose command line holds the Windows form of the Linux path $1,
# followed by the text $2 if given; none is no error.
processes_of() {
  local pattern
  pattern="$(printf '%s%s' "$(windows_path "$1")" "${2:-}" | sed 's/[][\\.*^$+?(){}|]/\\&/g')"
  pgrep -f -- "$pattern" || true
}

# Linux pids of the processes in the Wine prefix $1 (their WINEPREFIX) whose command line matches
# the extended regular expression $2, case-insensitively; none is no error. For prefixes of a
# test's own, whose programs run from folders that other trees share (C:\Program Files).
processes_in_prefix() {
  local dir
  for dir in /proc/[0-9]*; do
    { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$1" || continue
    { tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null | grep -qiE -- "$2" && echo "${dir#/proc/}"
  done
  return 0
}
