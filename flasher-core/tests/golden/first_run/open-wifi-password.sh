#!/bin/bash

set +e

cat >/etc/wpa_supplicant/wpa_supplicant.conf <<'WPAEOF'
ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev
update_config=1
country=DE
network={
   ssid="Café"
   key_mgmt=NONE
}
WPAEOF
rfkill unblock wifi
for f in /var/lib/systemd/rfkill/*:wlan ; do echo 0 >"$f" 2>/dev/null || true ; done

mkdir -p /var/lib/velmorad
cat >/var/lib/velmorad/tailscale.json <<'VELMORATSEOF'
{"loginServer":""}
VELMORATSEOF
cat >/var/lib/velmorad/tailscale.authkey <<'VELMORAKEYEOF'
tskey-2
VELMORAKEYEOF
chmod 600 /var/lib/velmorad/tailscale.authkey

printf 'pi:%s\n' 'it'\''s "secret"' | chpasswd
sed -i 's/^#\?PasswordAuthentication.*/PasswordAuthentication yes/' /etc/ssh/sshd_config
systemctl enable ssh

rm -f /boot/firstrun.sh
sed -i 's| systemd.run=.*||g' /boot/cmdline.txt 2>/dev/null || true
exit 0
