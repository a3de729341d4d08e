# Sourced by the scripts that run tests and clusters (scripts/test, scripts/demo, scripts/chaos),
# so that nothing they run can reach past this machine.
#
#   quorix_isolate SCRIPT [ARG...]
#
# Run as root, runs SCRIPT (a path from the repository's root, the working directory) with its
# arguments again, in this same process, in a network namespace of its own that holds only the
# loopback interface, brought up: the exit status and signals such as Ctrl-C pass through as
# before. Not run as root, says so in one line on standard error and returns: the script goes on
# in this machine's network namespace. Inside the namespace it returns at once.
#
#   quorix_in_netns
#
# True inside that namespace: QUORIX_NETNS names the namespace the script was started in, so an
# inherited value that names another one is not taken for it. Installing packages needs the
# network: scripts do it before quorix_isolate, and not again inside.
quorix_in_netns() {
  [ -n "${QUORIX_NETNS:-}" ] && [ "$QUORIX_NETNS" = "$(readlink /proc/self/ns/net 2>/dev/null)" ]
}

quorix_isolate() {
  if quorix_in_netns; then
    return 0
  fi
  if [ "$(id -u)" != 0 ]; then
    echo "$1: not run as root, so it runs in this machine's network namespace, not in a loopback-only one of its own" >&2
    return 0
  fi
  if ! unshare --net true 2>/dev/null; then
    echo "$1: cannot make a network namespace (unshare --net)" >&2
    exit 1
  fi
  exec unshare --net -- /bin/sh -c \
    'ip link set lo up && QUORIX_NETNS=$(readlink /proc/self/ns/net) && export QUORIX_NETNS && exec "$@"' \
    sh "$@"
}
