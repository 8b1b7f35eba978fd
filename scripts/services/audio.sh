# A PulseAudio daemon for this test run: a null sink whose monitor is the
# default source (what is played into the sink is what a microphone hears),
# in a private runtime folder under the run's XDG_RUNTIME_DIR. Qt lists no
# monitor source as a microphone, so the monitor is offered through a remap
# source, which is the default.
# Exports PULSE_SERVER and KAVRO_TEST_AUDIO (the server address).

start_audio() {
  local dir
  dir=$(mktemp -d "${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}/pulse.XXXXXX")
  chmod 700 "$dir"
  mkdir -p "$dir/runtime" "$dir/config"
  chmod 700 "$dir/runtime"
  local socket=$dir/runtime/native
  HOME=$dir XDG_RUNTIME_DIR=$dir/runtime XDG_CONFIG_HOME=$dir/config PULSE_SERVER= \
    env -u DBUS_SESSION_BUS_ADDRESS pulseaudio --daemonize=no --system=no -n --exit-idle-time=-1 --log-target=stderr \
      --load="module-native-protocol-unix auth-anonymous=1 socket=$socket" \
      --load="module-null-sink sink_name=kavro_test_sink" \
      --load="module-remap-source master=kavro_test_sink.monitor source_name=kavro_test_microphone" \
      >"$dir/daemon.log" 2>&1 &
  KAVRO_AUDIO_PID=$!
  export PULSE_SERVER=unix:$socket
  local i
  for i in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && break
    if ! kill -0 "$KAVRO_AUDIO_PID" 2>/dev/null; then
      cat "$dir/daemon.log" >&2
      echo "audio: pulseaudio did not start" >&2
      return 1
    fi
    sleep 0.1
  done
  pactl set-default-sink kavro_test_sink
  pactl set-default-source kavro_test_microphone
  export KAVRO_TEST_AUDIO=$PULSE_SERVER
}

stop_audio() {
  if [[ -n ${KAVRO_AUDIO_PID:-} ]]; then
    kill "$KAVRO_AUDIO_PID" 2>/dev/null || true
    wait "$KAVRO_AUDIO_PID" 2>/dev/null || true
  fi
}
