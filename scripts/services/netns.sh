# A network namespace of this test run only, named uniquely for the run, with
# a veth pair whose two ends both live inside it and carry private IPv4
# addresses, and a multicast route through the first end. Tests that join it
# (kavro::testing::joinTestNetworkNamespace) send multicast and reach
# non-loopback addresses without touching the machine's own interfaces.
# Needs root (CI runs as root). Exports KAVRO_TEST_NETNS (the namespace path),
# KAVRO_TEST_NETNS_HOST_ADDRESS and KAVRO_TEST_NETNS_PEER_ADDRESS.
#
# Beside it, for the USB network route: a computer and a phone, two more
# namespaces joined by a veth pair (the phone's USB network), the computer's
# default route going through the phone's address as a hotspot gives it.
# Exports KAVRO_TEST_NETNS_USB_COMPUTER and KAVRO_TEST_NETNS_USB_PHONE (the
# namespace paths), KAVRO_TEST_NETNS_USB_INTERFACE (the computer's end),
# KAVRO_TEST_NETNS_USB_COMPUTER_ADDRESS and KAVRO_TEST_NETNS_USB_PHONE_ADDRESS.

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
  start_netns_usb
}

start_netns_usb() {
  local suffix="$$-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')"
  KAVRO_NETNS_USB_COMPUTER="kavro-usb-computer-$suffix"
  KAVRO_NETNS_USB_PHONE="kavro-usb-phone-$suffix"
  local subnet="172.20.$((RANDOM % 250 + 1))"
  ip netns add "$KAVRO_NETNS_USB_COMPUTER"
  ip netns add "$KAVRO_NETNS_USB_PHONE"
  ip -n "$KAVRO_NETNS_USB_COMPUTER" link add kvusb0 type veth peer name kvusb1 netns "$KAVRO_NETNS_USB_PHONE"
  ip -n "$KAVRO_NETNS_USB_COMPUTER" link set lo up
  ip -n "$KAVRO_NETNS_USB_PHONE" link set lo up
  ip -n "$KAVRO_NETNS_USB_PHONE" addr add "$subnet.1/28" dev kvusb1
  ip -n "$KAVRO_NETNS_USB_COMPUTER" addr add "$subnet.2/28" dev kvusb0
  ip -n "$KAVRO_NETNS_USB_PHONE" link set kvusb1 up
  ip -n "$KAVRO_NETNS_USB_COMPUTER" link set kvusb0 up
  ip -n "$KAVRO_NETNS_USB_COMPUTER" route add default via "$subnet.1" dev kvusb0
  export KAVRO_TEST_NETNS_USB_COMPUTER="/run/netns/$KAVRO_NETNS_USB_COMPUTER"
  export KAVRO_TEST_NETNS_USB_PHONE="/run/netns/$KAVRO_NETNS_USB_PHONE"
  export KAVRO_TEST_NETNS_USB_INTERFACE=kvusb0
  export KAVRO_TEST_NETNS_USB_COMPUTER_ADDRESS="$subnet.2"
  export KAVRO_TEST_NETNS_USB_PHONE_ADDRESS="$subnet.1"
  if [[ ! -e $KAVRO_TEST_NETNS_USB_COMPUTER || ! -e $KAVRO_TEST_NETNS_USB_PHONE ]]; then
    echo "netns: the USB network namespaces were not created" >&2
    return 1
  fi
}

stop_netns() {
  local ns
  for ns in "${KAVRO_NETNS_NAME:-}" "${KAVRO_NETNS_USB_COMPUTER:-}" "${KAVRO_NETNS_USB_PHONE:-}"; do
    [[ -n $ns ]] && ip netns del "$ns" 2>/dev/null || true
  done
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
