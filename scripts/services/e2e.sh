# Two hosts for the end-to-end tests, as two computers on one local network:
# network namespaces of this run only, joined by a veth pair (netns.sh's
# netns_add_pair), each with its own Avahi daemon on its own system bus
# (avahi.sh's avahi_start_in). Processes join a host with
# `nsenter --net=<path>`; nothing reaches the machine's own interfaces.
# Needs root (CI runs as root) and netns.sh and avahi.sh sourced first.
# Exports KAVRO_TEST_E2E (the first host's namespace path) and, for each host
# X in A and B, KAVRO_TEST_E2E_NETNS_X (namespace path),
# KAVRO_TEST_E2E_ADDRESS_X (its IPv4 address), KAVRO_TEST_E2E_LINK_X (its end
# of the veth pair, which a scenario may take down and up to pull the cable)
# and KAVRO_TEST_E2E_AVAHI_X (its Avahi daemon's system bus address).

# shellcheck source=netns.sh
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"
# shellcheck source=avahi.sh
source "$(dirname "${BASH_SOURCE[0]}")/avahi.sh"

start_e2e() {
  local tag
  tag="$$-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')"
  KAVRO_E2E_NETNS_A="kavro-e2e-$tag-a"
  KAVRO_E2E_NETNS_B="kavro-e2e-$tag-b"
  local subnet="10.214.$((RANDOM % 250 + 1))"
  netns_add_pair "$KAVRO_E2E_NETNS_A" "$KAVRO_E2E_NETNS_B" "$subnet" || return 1
  avahi_start_in "$KAVRO_E2E_NETNS_A" kva kavro-e2e-a || { KAVRO_E2E_AVAHI_DIR_A=$AVAHI_STARTED_DIR; return 1; }
  KAVRO_E2E_AVAHI_DIR_A=$AVAHI_STARTED_DIR
  export KAVRO_TEST_E2E_AVAHI_A=$AVAHI_STARTED_BUS
  avahi_start_in "$KAVRO_E2E_NETNS_B" kvb kavro-e2e-b || { KAVRO_E2E_AVAHI_DIR_B=$AVAHI_STARTED_DIR; return 1; }
  KAVRO_E2E_AVAHI_DIR_B=$AVAHI_STARTED_DIR
  export KAVRO_TEST_E2E_AVAHI_B=$AVAHI_STARTED_BUS
  export KAVRO_TEST_E2E_NETNS_A="/run/netns/$KAVRO_E2E_NETNS_A"
  export KAVRO_TEST_E2E_NETNS_B="/run/netns/$KAVRO_E2E_NETNS_B"
  export KAVRO_TEST_E2E_ADDRESS_A="$subnet.1" KAVRO_TEST_E2E_ADDRESS_B="$subnet.2"
  export KAVRO_TEST_E2E_LINK_A=kva KAVRO_TEST_E2E_LINK_B=kvb
  export KAVRO_TEST_E2E=$KAVRO_TEST_E2E_NETNS_A
}

stop_e2e() {
  avahi_stop_in "${KAVRO_E2E_AVAHI_DIR_A:-}"
  avahi_stop_in "${KAVRO_E2E_AVAHI_DIR_B:-}"
  local ns
  for ns in "${KAVRO_E2E_NETNS_A:-}" "${KAVRO_E2E_NETNS_B:-}"; do
    [[ -n $ns ]] && ip netns del "$ns" 2>/dev/null
  done
  return 0
}
