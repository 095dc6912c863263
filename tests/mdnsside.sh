#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# One computer of the DNS-SD test's little LAN: started by unshare as the
# first process of new pid, network, mount and host-name namespaces, it runs
# a message bus and an mDNS daemon of its own, on one interface the test
# hands it. Everything in it ends when it does: when the test closes its
# standard input, or kills the unshare above it.
#   mdnsside.sh HOSTNAME FOLDER
#   stdin: "INTERFACE ADDRESS/PREFIX" once the interface is here, then
#          "restart-avahi" as often as wanted, then EOF to end
#   stdout: "ready" (namespaces made), "up" (daemons started), "restarted"
set -eu
host=$1 dir=$2
hostname "$host"
# The daemon's run folder, here and nowhere else: a daemon of the machine keeps its own.
mount -t tmpfs tmpfs /run
mkdir /run/avahi-daemon
ip link set lo up
echo ready
read -r ifname address
ip addr add "$address" dev "$ifname"
ip link set "$ifname" up
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat >"$dir/avahi.conf" <<CONF
[server]
host-name=$host
use-ipv4=yes
use-ipv6=no
allow-interfaces=$ifname
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile 2>"$dir/bus.log" &
while [ ! -S "$dir/bus" ]; do sleep 0.01; done
avahi() {
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus" \
        avahi-daemon -f "$dir/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title 2>>"$dir/avahi.log" &
    daemon=$!
}
avahi
echo up
# Until the test is done; then this first process ends and takes the rest along.
while read -r command; do
    case $command in
    restart-avahi) kill "$daemon"; wait "$daemon" || true; avahi; echo restarted ;;
    esac
done
