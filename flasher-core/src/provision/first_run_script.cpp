// firstrun.sh: the first-boot script that systemd runs once from the kernel command line.
#include <string>

#include "first_boot_values.hpp"
#include "flasher_core/provision/first_boot.hpp"
#include "flasher_core/provision/text_helpers.hpp"

namespace flasher_core::provision {

// Builds the first-run bash script as one string, adding a section only for each value that
// derive_first_boot_values left present. Because of "set +e" a failing command doesn't stop the
// later sections. The closing lines are added for every record: they delete the script, take its
// parameters off the command line and exit with 0.
BootFile render_first_run_script(const ProvisionConfig& config) {
  const FirstBootValues v = derive_first_boot_values(config);
  std::string s = "#!/bin/bash\n\nset +e\n\n";

  if (v.hostname) {
    // The name goes into the shell and sed lines without quotes; is_host_label has already limited
    // it to a-z, 0-9 and hyphens.
    const std::string& h = *v.hostname;
    s += "CURRENT_HOSTNAME=$(cat /etc/hostname | tr -d \" \\t\\n\\r\")\n";
    s += "if [ -f /usr/lib/raspberrypi-sys-mods/imager_custom ]; then\n";
    s += "   /usr/lib/raspberrypi-sys-mods/imager_custom set_hostname " + h + "\n";
    s += "else\n";
    s += "   echo " + h + " >/etc/hostname\n";
    s += "   sed -i \"s/127.0.1.1.*$CURRENT_HOSTNAME/127.0.1.1\\t" + h + "/g\" /etc/hosts\n";
    s += "fi\n\n";
  }

  if (v.wifi) {
    // The quoted delimiter stops bash from expanding "$" or backticks inside the SSID.
    s += "cat >/etc/wpa_supplicant/wpa_supplicant.conf <<'WPAEOF'\n";
    s += "ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\n";
    s += "update_config=1\n";
    s += "country=" + v.wifi->country + "\n";
    s += "network={\n";
    s += "   ssid=\"" + v.wifi->ssid + "\"\n";
    // wpa_supplicant reads an unquoted psk as a hex key and a quoted one as a passphrase; an open
    // network needs key_mgmt=NONE instead.
    s += v.wifi->psk ? "   psk=" + *v.wifi->psk + "\n" : std::string("   key_mgmt=NONE\n");
    s += "}\n";
    s += "WPAEOF\n";
    s += "rfkill unblock wifi\n";
    // systemd restores the saved rfkill state at boot, so a stored block has to be cleared as
    // well.
    s += "for f in /var/lib/systemd/rfkill/*:wlan ; do echo 0 >\"$f\" 2>/dev/null || true ; done\n\n";
  }

  if (v.tailscale) {
    s += "mkdir -p /var/lib/velmorad\n";
    s += "cat >/var/lib/velmorad/tailscale.json <<'VELMORATSEOF'\n";
    // Control characters are already gone, which leaves the double quote and the backslash as the
    // characters JSON needs escaped.
    s += "{\"loginServer\":" + quote_double(v.tailscale->control_server) + "}\n";
    s += "VELMORATSEOF\n";
    s += "cat >/var/lib/velmorad/tailscale.authkey <<'VELMORAKEYEOF'\n";
    s += v.tailscale->auth_key + "\n";
    s += "VELMORAKEYEOF\n";
    s += "chmod 600 /var/lib/velmorad/tailscale.authkey\n\n";
  }

  if (v.key) {
    // Must come before key_install_script(), which reads the key from this file and then deletes
    // it.
    s += "printf '%s\\n' '" + escape_single_quotes(*v.key) + "' >/root/.velmora-authorized-key\n";
    s += "chmod 600 /root/.velmora-authorized-key\n";
    s += key_install_script();
    s += "systemctl enable ssh\n\n";
  } else if (v.password) {
    s += "printf 'pi:%s\\n' '" + escape_single_quotes(*v.password) + "' | chpasswd\n";
    s += "sed -i 's/^#\\?PasswordAuthentication.*/PasswordAuthentication yes/' /etc/ssh/sshd_config\n";
    s += "systemctl enable ssh\n\n";
  } else if (v.ssh_off) {
    s += "systemctl disable --now ssh.socket ssh.service 2>/dev/null || true\n\n";
  }

  s += "rm -f /boot/firstrun.sh\n";
  // Cuts from " systemd.run=" to the end of the line, so anything placed after it goes too; left
  // in place, the parameters would ask for the script again at the next boot.
  s += "sed -i 's| systemd.run=.*||g' /boot/cmdline.txt 2>/dev/null || true\n";
  s += "exit 0\n";
  return BootFile{"firstrun.sh", std::move(s)};
}

}  // namespace flasher_core::provision
