# The body of the launcher scripts/run installs as
# $XDG_DATA_HOME/kavro-vrel/launch, which the desktop entry starts; scripts/run
# starts the application through it too. scripts/run writes the settings
# above this body: binary, service_binary, and the listen address and port a
# service started here uses.
#   launch [--listen ADDRESS] [--port PORT] [application arguments...]
# Without KAVRO_VREL_API_URL set, the application uses the local account
# service (kavro-account-service), started here when it is not running yet,
# and gets the service's address, authority and issuer key from its data
# folder. The service keeps running after the application quits, for the next
# start and for other instances; nothing here stops it.
set -euo pipefail
asked_listen=
while [[ $# -gt 0 ]]; do
  case $1 in
    --listen|--port)
      [[ $# -ge 2 ]] || { echo "usage: scripts/run [--listen ADDRESS] [--port PORT] [arguments...]" >&2; exit 2; }
      if [[ $1 == --listen ]]; then listen=$2; asked_listen=$2; else port=$2; fi
      shift 2 ;;
    *) break ;;
  esac
done

if [[ -z ${KAVRO_VREL_API_URL:-} ]]; then
  data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
  service_dir="$data_home/kavro-account-service"
  answers() {
    [[ -f $service_dir/address && -f $service_dir/ca.pem ]] || return 1
    local code
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 --cacert "$service_dir/ca.pem" \
      "$(cat "$service_dir/address")/auth/session" 2>/dev/null) || return 1
    [[ $code == 401 ]]
  }
  # The host of the running service's address, without brackets.
  running_host() {
    local authority=${1#https://}
    authority=${authority%%/*}
    authority=${authority%:*}
    authority=${authority#[}
    echo "${authority%]}"
  }
  if answers; then
    address=$(cat "$service_dir/address")
    if [[ -n $asked_listen && $(running_host "$address") != "$asked_listen" ]]; then
      pid=$(head -n 1 "$service_dir/service.lock" 2>/dev/null || true)
      echo "The local account service already runs at $address, not on $asked_listen." >&2
      echo "To serve $asked_listen, stop it (kill ${pid:-<its process>}) and run scripts/run --listen $asked_listen again." >&2
      exit 1
    fi
    echo "Using the local account service at $address."
  else
    mkdir -p "$service_dir"
    rm -f "$service_dir/address"
    nohup "$service_binary" --listen "$listen" --port "$port" > "$service_dir/service.log" 2>&1 < /dev/null &
    service_pid=$!
    for _ in $(seq 100); do
      answers && break
      kill -0 "$service_pid" 2>/dev/null || break
      sleep 0.1
    done
    if ! answers; then
      echo "The local account service did not start; see $service_dir/service.log:" >&2
      sed 's/^/  /' "$service_dir/service.log" >&2 || true
      exit 1
    fi
    echo "Started the local account service at $(cat "$service_dir/address") (process $service_pid; stop it with: kill $service_pid)."
    # Listening for other computers: they sign in with the pairing code.
    grep '^Pairing code' "$service_dir/service.log" || true
  fi
  KAVRO_VREL_API_URL=$(cat "$service_dir/address")
  authority=${KAVRO_VREL_API_URL#https://}
  export KAVRO_VREL_API_URL
  export KAVRO_VREL_SIGN_IN_HOST=${authority%%/*}
  export KAVRO_VREL_API_CA_FILE="$service_dir/ca.pem"
  KAVRO_VREL_DEVICE_ISSUER_KEY=$(cat "$service_dir/issuer-public.jwk")
  export KAVRO_VREL_DEVICE_ISSUER_KEY
fi

exec "$binary" "$@"
