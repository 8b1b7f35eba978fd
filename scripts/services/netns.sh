# A network namespace of this test run only, named uniquely for the run, with
# a veth pair whose two ends both live inside it and carry private IPv4
# addresses, and a multicast route through the first end. Tests that join it
# (kavro::testing::joinTestNetworkNamespace) send multicast and reach
# non-loopback addresses without touching the machine's own interfaces.
# Needs root (CI runs as root). Exports KAVRO_TEST_NETNS (the namespace path),
# KAVRO_TEST_NETNS_HOST_ADDRESS and KAVRO_TEST_NETNS_PEER_ADDRESS.

start_netns() {
  KAVRO_NETNS_NAME="kavro-test-$$-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')"
  local subnet="10.213.$((RANDOM % 250 + 1))"
  ip netns add "$KAVRO_NETNS_NAME"
  ip -n "$KAVRO_NETNS_NAME" link set lo up
  ip -n "$KAVRO_NETNS_NAME" link add kv0 type veth peer name kv1
  ip -n "$KAVRO_NETNS_NAME" addr add "$subnet.1/24" dev kv0
  ip -n "$KAVRO_NETNS_NAME" addr add "$subnet.2/24" dev kv1
  ip -n "$KAVRO_NETNS_NAME" link set kv0 up
  ip -n "$KAVRO_NETNS_NAME" link set kv1 up
  ip -n "$KAVRO_NETNS_NAME" route add 224.0.0.0/4 dev kv0
  # Both ends are local addresses of the one namespace: let a datagram from
  # one end be taken in on the other instead of being dropped as spoofed.
  local end
  for end in all kv0 kv1; do
    ip netns exec "$KAVRO_NETNS_NAME" sysctl -qw "net.ipv4.conf.$end.accept_local=1" "net.ipv4.conf.$end.rp_filter=0"
  done
  export KAVRO_TEST_NETNS="/run/netns/$KAVRO_NETNS_NAME"
  export KAVRO_TEST_NETNS_HOST_ADDRESS="$subnet.1"
  export KAVRO_TEST_NETNS_PEER_ADDRESS="$subnet.2"
  if [[ ! -e $KAVRO_TEST_NETNS ]]; then
    echo "netns: $KAVRO_TEST_NETNS was not created" >&2
    return 1
  fi
}

stop_netns() {
  [[ -n ${KAVRO_NETNS_NAME:-} ]] && ip netns del "$KAVRO_NETNS_NAME" 2>/dev/null || true
}

# netns_add_pair NAME_A NAME_B SUBNET: two namespaces, each a host of its own,
# joined by a veth pair: kva in NAME_A with SUBNET.1, kvb in NAME_B with
# SUBNET.2, each with loopback and a multicast route through its end.
netns_add_pair() {
  local a=$1 b=$2 subnet=$3
  ip netns add "$a"
  ip netns add "$b"
  ip -n "$a" link add kva type veth peer name kvb netns "$b"
  local ns end address
  for ns in "$a" "$b"; do
    if [[ $ns == "$a" ]]; then end=kva address=$subnet.1; else end=kvb address=$subnet.2; fi
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$address/24" dev "$end"
    ip -n "$ns" link set "$end" up
    ip -n "$ns" route add 224.0.0.0/4 dev "$end"
  done
}
