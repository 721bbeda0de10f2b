// The key-install script: on the drone it appends the waiting key file to the first regular
// user's authorized_keys, and only turns password login off once the key has really landed,
// so a failed install never locks the operator out.
#include "flasher_core/provision/first_boot.hpp"

namespace flasher_core::provision {

std::string_view key_install_script() {
  static constexpr std::string_view script =
      "key=/root/.velmora-authorized-key\n"
      "user=$(getent passwd 1000 | cut -d: -f1)\n"
      "[ -n \"$user\" ] || user=pi\n"
      "group=$(getent passwd \"$user\" | cut -d: -f4)\n"
      "[ -n \"$group\" ] || group=\"$user\"\n"
      "home=$(getent passwd \"$user\" | cut -d: -f6)\n"
      "[ -n \"$home\" ] || home=/home/$user\n"
      "landed=no\n"
      "if [ -s \"$key\" ]; then\n"
      "  install -d -m 700 -o \"$user\" -g \"$group\" \"$home/.ssh\" \\\n"
      "    && cat \"$key\" >>\"$home/.ssh/authorized_keys\" \\\n"
      "    && chmod 600 \"$home/.ssh/authorized_keys\" \\\n"
      "    && chown \"$user\":\"$group\" \"$home/.ssh/authorized_keys\"\n"
      "  grep -qxF \"$(cat \"$key\")\" \"$home/.ssh/authorized_keys\" 2>/dev/null && landed=yes\n"
      "fi\n"
      "rm -f \"$key\"\n"
      "mkdir -p /etc/ssh/sshd_config.d\n"
      "if [ \"$landed\" = yes ]; then\n"
      "  want=no\n"
      "  rm -f /var/log/velmora-key-install-failed\n"
      "else\n"
      "  want=yes\n"
      "  echo \"velmora: could not install the operator key for $user; passwords left on so the "
      "device stays reachable\" >/var/log/velmora-key-install-failed\n"
      "fi\n"
      "printf 'PasswordAuthentication %s\\n' \"$want\" >/etc/ssh/sshd_config.d/10-velmora-access.conf\n"
      "sed -i \"s/^#\\?PasswordAuthentication.*/PasswordAuthentication $want/\" /etc/ssh/sshd_config "
      "2>/dev/null || true\n"
      "systemctl try-restart ssh 2>/dev/null || systemctl try-restart sshd 2>/dev/null || true\n";
  return script;
}

}  // namespace flasher_core::provision
