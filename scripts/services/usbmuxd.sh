# The real usbmuxd daemon for this test run only. The daemon has no option for
# its socket path, so it runs in a private mount namespace whose /run is a
# folder of this run (bind-mounted): its socket and pid file are files of that
# folder, and the machine's own /run and daemon are never touched. Hotplug is
# off, so it attaches no device. Needs root (CI runs as root).
# Exports KAVRO_TEST_USBMUXD (the socket path).

start_usbmuxd() {
  KAVRO_USBMUXD_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kavro-usbmuxd.XXXXXX")
  local dir=$KAVRO_USBMUXD_DIR
  mkdir "$dir/run"
  # unshare and sh exec into the daemon, so $! is the daemon's pid.
  unshare --mount --propagation private sh -c "mount --bind '$dir/run' /run && exec usbmuxd -f -n" \
    >"$dir/usbmuxd.log" 2>&1 &
  KAVRO_USBMUXD_PID=$!
  local i
  for i in $(seq 1 100); do
    if [[ -S $dir/run/usbmuxd ]]; then
      export KAVRO_TEST_USBMUXD=$dir/run/usbmuxd
      return 0
    fi
    if ! kill -0 "$KAVRO_USBMUXD_PID" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  echo "usbmuxd: the daemon did not come up" >&2
  cat "$dir/usbmuxd.log" >&2
  return 1
}

stop_usbmuxd() {
  local dir=${KAVRO_USBMUXD_DIR:-}
  [[ -z $dir ]] && return 0
  if [[ -n ${KAVRO_USBMUXD_PID:-} ]]; then
    kill "$KAVRO_USBMUXD_PID" 2>/dev/null || true
    wait "$KAVRO_USBMUXD_PID" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
