# A private D-Bus session bus with gnome-keyring serving the Secret Service,
# unlocked with a throwaway password for this test run only.
# Exports DBUS_SESSION_BUS_ADDRESS and KAVRO_TEST_KEYRING (the bus address).

start_keyring() {
  local out
  out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$out")
  KAVRO_KEYRING_DBUS_PID=$(sed -n 2p <<<"$out")
  export DBUS_SESSION_BUS_ADDRESS
  # A fresh keyring under the run's XDG_DATA_HOME, created and unlocked by this call.
  local env_out
  env_out=$(printf 'kavro-test-run' | gnome-keyring-daemon --unlock --components=secrets --daemonize 2>/dev/null)
  eval "$(sed -n 's/^\(GNOME_KEYRING_[A-Z_]*\)=\(.*\)$/export \1="\2"/p' <<<"$env_out")"
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
  export KAVRO_TEST_KEYRING=$DBUS_SESSION_BUS_ADDRESS
}

# The keyring daemons of this run: those started on this run's private bus, so
# that runs going on side by side never stop each other's daemon.
keyring_pids() {
  local pid
  for pid in $(pgrep -u "$(id -u)" gnome-keyring-d || true); do
    if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "DBUS_SESSION_BUS_ADDRESS=$KAVRO_TEST_KEYRING"; then
      echo "$pid"
    fi
  done
}

stop_keyring() {
  local pids
  pids=$(keyring_pids)
  [[ -n $pids ]] && kill $pids 2>/dev/null || true
  [[ -n ${KAVRO_KEYRING_DBUS_PID:-} ]] && kill "$KAVRO_KEYRING_DBUS_PID" 2>/dev/null || true
}
