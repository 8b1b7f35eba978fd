# Avahi for this test run only: inside the run's network namespace (started
# by netns.sh, which must come first) and a private mount namespace with its
# own /run, a system D-Bus on a socket in the run folder and avahi-daemon
# restricted to the namespace's veth end kv0. Nothing reaches the machine's
# own interfaces or its own bus or daemon.
# Exports DBUS_SYSTEM_BUS_ADDRESS and KAVRO_TEST_AVAHI (the bus address).

# avahi_start_in NETNS INTERFACE [HOST_NAME]: a system D-Bus and an
# avahi-daemon limited to INTERFACE (announcing HOST_NAME.local when given;
# hosts in namespaces share the machine's name), inside the named network namespace and a private mount
# namespace with its own /run. Sets AVAHI_STARTED_DIR (the daemons' folder,
# for avahi_stop_in) and AVAHI_STARTED_BUS (the bus address) once the daemon
# has taken its name on the bus.
avahi_start_in() {
  local netns=$1 interface=$2 host_name=${3:-}
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/kavro-avahi.XXXXXX")
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <pidfile>$dir/dbus.pid</pidfile>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  cat >"$dir/avahi-daemon.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=$interface
${host_name:+host-name=$host_name}
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
CONF
  # unshare makes the private /run; the daemons keep that mount namespace alive.
  ip netns exec "$netns" unshare --mount --propagation private sh -c "
    mount -t tmpfs -o mode=0755 tmpfs /run &&
    mkdir -p /run/dbus /run/avahi-daemon &&
    dbus-daemon --config-file='$dir/bus.conf' --fork --nosyslog &&
    DBUS_SYSTEM_BUS_ADDRESS='unix:path=$dir/system_bus_socket' \
      avahi-daemon --daemonize --no-drop-root --no-chroot --no-rlimits -f '$dir/avahi-daemon.conf'
  " >"$dir/start.log" 2>&1 || { cat "$dir/start.log" >&2; AVAHI_STARTED_DIR=$dir; return 1; }
  AVAHI_STARTED_DIR=$dir
  AVAHI_STARTED_BUS="unix:path=$dir/system_bus_socket"
  # Ready when the daemon has taken its name on the bus.
  local i
  for i in $(seq 1 100); do
    if DBUS_SYSTEM_BUS_ADDRESS=$AVAHI_STARTED_BUS dbus-send --system --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Avahi 2>/dev/null |
        grep -q 'boolean true'; then
      return 0
    fi
    sleep 0.1
  done
  echo "avahi: avahi-daemon did not come up in $netns" >&2
  cat "$dir/start.log" >&2
  return 1
}

# avahi_stop_in DIR: ends the daemons avahi_start_in started in DIR (those
# using its bus socket) and removes the folder.
avahi_stop_in() {
  local dir=$1
  [[ -z $dir ]] && return 0
  local pid
  for pid in $(pgrep -x avahi-daemon || true) $(pgrep -x dbus-daemon || true); do
    if { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -qF "$dir/"; then
      kill "$pid" 2>/dev/null || true
    elif { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/system_bus_socket"; then
      kill "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$dir"
}

start_avahi() {
  if [[ -z ${KAVRO_TEST_NETNS:-} || -z ${KAVRO_NETNS_NAME:-} ]]; then
    echo "avahi: the netns service must be started first" >&2
    return 1
  fi
  local status=0
  avahi_start_in "$KAVRO_NETNS_NAME" kv0 || status=$?
  KAVRO_AVAHI_DIR=$AVAHI_STARTED_DIR
  [[ $status -eq 0 ]] || return "$status"
  export DBUS_SYSTEM_BUS_ADDRESS=$AVAHI_STARTED_BUS
  export KAVRO_TEST_AVAHI=$DBUS_SYSTEM_BUS_ADDRESS
}

stop_avahi() {
  avahi_stop_in "${KAVRO_AVAHI_DIR:-}"
}
