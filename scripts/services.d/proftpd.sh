#!/usr/bin/env bash
# A throw-away ProFTPD mod_sftp server on loopback: a second SFTP server for
# the remote-store tests, which answers some requests differently from
# OpenSSH and refuses every command (exec) request.
#   proftpd.sh start STATE_DIR [OWNER_PID]
#                               writes keys, a user file and a config into
#                               STATE_DIR, starts proftpd and prints KEY=VALUE
#                               lines for the tests; with OWNER_PID it is also
#                               stopped once that process ends
#   proftpd.sh stop STATE_DIR   stops it by STATE_DIR/proftpd.pid
# Two ports: the main one announces posix-rename@openssh.com, the "norename"
# one does not. Both take public-key and password logins of one user that
# exists only in this config's user file, with a fresh random password; it
# works as the system user kivoro-test (made here or by sshd.sh when run as
# root), else as the user running this script.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/loopback-service.bash"
service_begin proftpd "$@"
if ! command -v proftpd >/dev/null 2>&1 || ! [ -e /usr/lib/proftpd/mod_sftp.so ]; then
  echo "proftpd with mod_sftp is not installed" >&2
  exit 1
fi

stop
mkdir -p "$dir"
rm -f "$dir"/host_* "$dir"/user_key* "$dir"/*.log
ssh-keygen -q -t ecdsa -b 256 -m PEM -N '' -C kivoro-test-host -f "$dir/host_ecdsa" >/dev/null
ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C kivoro-test-host -f "$dir/host_rsa" >/dev/null
ssh-keygen -q -t ed25519 -N '' -C kivoro-test-user -f "$dir/user_key" >/dev/null
# mod_sftp reads authorized keys in the RFC 4716 form.
ssh-keygen -e -f "$dir/user_key.pub" >"$dir/authorized_keys"

user=kivoro-proftpd
if [ "$(id -u)" -eq 0 ] && ! id kivoro-test >/dev/null 2>&1; then
  # The same system user as sshd.sh's, made once under the same lock.
  make_user() { id kivoro-test >/dev/null 2>&1 || useradd --create-home --shell /bin/sh kivoro-test; }
  with_test_user_lock make_user
fi
if id kivoro-test >/dev/null 2>&1; then
  system_user=kivoro-test
else
  system_user=$(id -un)
fi
uid=$(id -u "$system_user")
gid=$(id -g "$system_user")
password="Kp-$(python3 -c 'import secrets; print(secrets.token_hex(12))')"
hash=$(openssl passwd -6 "$password")
home=$dir/home
mkdir -p "$home"
chown "$uid:$gid" "$home" 2>/dev/null || true
(umask 077; echo "$user:$hash:$uid:$gid::$home:/bin/sh" >"$dir/passwd"
 echo "kivoro-proftpd:x:$gid:" >"$dir/group")
if [ "$(id -u)" -eq 0 ]; then
  run_user="User nobody
Group nogroup"
  chmod 711 "$state" "$dir"
  chmod 644 "$dir/authorized_keys"
else
  run_user="User $(id -un)
Group $(id -gn)"
fi

vhost() {
  # $1 port, $2 extensions
  cat <<EOF
  Port $1
  SFTPEngine on
  SFTPLog $dir/sftp.log
  SFTPHostKey $dir/host_ecdsa
  SFTPHostKey $dir/host_rsa
  SFTPAuthorizedUserKeys file:$dir/authorized_keys
  SFTPAuthMethods publickey password
  SFTPExtensions $2
  SFTPOptions IgnoreSFTPUploadPerms
  AuthUserFile $dir/passwd
  AuthGroupFile $dir/group
  AuthOrder mod_auth_file.c
  RequireValidShell off
  MaxLoginAttempts 20
  AllowOverwrite on
  Umask 022
EOF
}

for _attempt in 1 2 3 4 5; do
read -r port norename_port < <(free_ports 2)

cat >"$dir/proftpd.conf" <<EOF
ModulePath /usr/lib/proftpd
LoadModule mod_sftp.c
ServerName "kivoro test"
ServerType standalone
DefaultServer on
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
UseReverseDNS off
$run_user
PidFile $dir/proftpd.pid
ScoreboardFile $dir/proftpd.scoreboard
DelayTable none
WtmpLog off
TransferLog none
SystemLog $dir/proftpd.log
TraceLog $dir/trace.log
Trace sftp:8 ssh2:8
MaxInstances 64
TimeoutIdle 600
TimeoutNoTransfer 600
<Limit LOGIN>
  AllowAll
</Limit>
<Directory />
  AllowOverwrite on
</Directory>
$(vhost "$port" "+posixRename +fsync")
<VirtualHost 127.0.0.1>
$(vhost "$norename_port" "-posixRename +fsync")
</VirtualHost>
EOF

proftpd -c "$dir/proftpd.conf" >"$dir/start.log" 2>&1 || true
up=0
for _ in $(seq 100); do
  if [ -s "$dir/proftpd.pid" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null &&
     (exec 3<>"/dev/tcp/127.0.0.1/$norename_port") 2>/dev/null; then
    up=1
    break
  fi
  sleep 0.1
done
if [ "$up" -eq 1 ]; then
  cp "$dir/proftpd.pid" "$state/proftpd.pid"
  break
fi
# A port was taken in the meantime by another program: try other ports.
stop
done
if ! [ -s "$state/proftpd.pid" ]; then
  echo "proftpd did not start; see $dir/proftpd.log" >&2
  cat "$dir/start.log" "$dir/proftpd.log" >&2 2>/dev/null || true
  exit 1
fi

watch_owner

echo "KIVORO_TEST_PROFTPD_HOST=127.0.0.1"
echo "KIVORO_TEST_PROFTPD_PORT=$port"
echo "KIVORO_TEST_PROFTPD_NORENAME_PORT=$norename_port"
echo "KIVORO_TEST_PROFTPD_USER=$user"
echo "KIVORO_TEST_PROFTPD_SYSTEM_USER=$system_user"
echo "KIVORO_TEST_PROFTPD_PASSWORD=$password"
echo "KIVORO_TEST_PROFTPD_KEY=$dir/user_key"
echo "KIVORO_TEST_PROFTPD_HOST_KEY_PUB=$dir/host_ecdsa.pub"
echo "KIVORO_TEST_PROFTPD_TRACE_LOG=$dir/trace.log"
