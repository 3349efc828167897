# Sourced by the benchmark scripts: callgrind (in the valgrind package)
# counts the instructions of the measured loops. Installed here when missing,
# as ./setup.sh installs the build's packages, so that one command reruns a
# whole measurement; without it the scripts leave the counts out.
install_valgrind() {
  command -v valgrind >/dev/null 2>&1 && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "bench: installing valgrind for the instruction counts"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get update -q >/dev/null &&
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends valgrind >/dev/null ||
    echo "bench: valgrind could not be installed" >&2
}
