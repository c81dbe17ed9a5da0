#!/usr/bin/env bash
# A throw-away OpenSSH server on loopback for the remote-store tests.
#   sshd.sh start STATE_DIR [OWNER_PID]
#                             generates keys and a config in STATE_DIR, starts
#                             sshd, prints KEY=VALUE lines for the tests; with
#                             OWNER_PID, sshd is also stopped once that process
#                             ends (a test program that crashed leaves none)
#   sshd.sh stop STATE_DIR    stops it by STATE_DIR/sshd.pid
# Six ports share one server: the main port takes password, keyboard-
# interactive and public-key logins; the "kbd" port refuses the plain password
# method; the "pubkey" port offers public keys only; on the "nocmd" port the
# commands find no programs (an empty PATH), as on a server without them; on
# the "mute" port every session runs a program that reads and never answers;
# on the "nosftp" port every session ends at once. On the "tools" port the
# commands find fake systemctl, sudo and curl first (sshd/tools/bin); the
# "nocurl" port has no curl but a fake python3 (sshd/tools/nocurl). The fakes
# log their arguments to sshd/tools/calls.log and answer by the mode in
# sshd/tools/mode/<tool>: systemctl ok|fail|failtext|signal|refused, sudo
# ok|password, curl and python3 ok|failN (the first N calls fail)|slowfailN
# (the same, each failure taking a tenth of a second)|hang, and clock
# virtual (below); the
# two ports are also written to sshd/publish.env.
# Run as root it logs in a dedicated user (kivoro-test, created once) with a
# fresh random password; run as anyone else it logs in that user with the key
# only (no password can be checked without root).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/loopback-service.bash"
service_begin sshd "$@"

stop
mkdir -p "$dir"
rm -f "$dir"/host_* "$dir"/user_key*
ssh-keygen -q -t ed25519 -N '' -C kivoro-test-host -f "$dir/host_ed25519" >/dev/null
ssh-keygen -q -t ecdsa -b 256 -N '' -C kivoro-test-host -f "$dir/host_ecdsa" >/dev/null
ssh-keygen -q -t ed25519 -N '' -C kivoro-test-user -f "$dir/user_key" >/dev/null
cp "$dir/user_key.pub" "$dir/authorized_keys"

# The fake server tools of the API restart (see the top).
tools="$dir/tools"
rm -rf "$tools"
mkdir -p "$tools/bin" "$tools/nocurl" "$tools/mode"
fake() {  # fake NAME BODY: a logging script in both bins, answering by its mode
  local file="$tools/bin/$1"
  {
    echo '#!/bin/sh'
    echo "T='$tools'"
    echo 'echo "$(basename "$0") $*" >>"$T/calls.log"'
    echo "mode=\$(cat \"\$T/mode/$1\" 2>/dev/null || echo ok)"
    echo "$2"
  } >"$file"
  chmod 755 "$file"
  cp "$file" "$tools/nocurl/$1"
}
fake systemctl 'case "$mode" in
  ok) exit 0 ;;
  fail) exit 1 ;;
  failtext) echo "Job for calvorin-kivoro-api.service failed." >&2; echo "See \"journalctl -xeu\" for details."; exit 1 ;;
  signal) kill -9 "$PPID"; sleep 5; exit 1 ;;
  refused) echo "Failed to restart calvorin-kivoro-api.service: Access denied" >&2; exit 4 ;;
esac'
fake sudo '[ "$1" = -n ] || { echo "sudo: a terminal is required" >&2; exit 1; }
case "$mode" in
  ok) exit 0 ;;
  *) echo "sudo: a password is required" >&2; exit 1 ;;
esac'
health='n=$(($(cat "$T/count" 2>/dev/null || echo 0) + 1)); echo "$n" >"$T/count"
case "$mode" in
  ok) echo "{\"status\": \"ok\",
  \"attempt\": $n}" ;;
  slowfail*) if [ "$n" -le "${mode#slowfail}" ]; then sleep 0.1; echo "curl: (7) Failed to connect" >&2; exit 7; fi
             echo "{\"status\": \"ok\", \"attempt\": $n}" ;;
  fail*) if [ "$n" -le "${mode#fail}" ]; then echo "curl: (7) Failed to connect to 127.0.0.1 port 8765" >&2; echo "after $n" >&2; exit 7; fi
         echo "{\"status\": \"ok\", \"attempt\": $n}" ;;
  hang) sleep 4; echo "curl: (28) Operation timed out after 4000 milliseconds" >&2; exit 28 ;;
esac'
fake curl "$health"
fake python3 "$health"
rm -f "$tools/nocurl/curl" "$tools/bin/python3"
# The tools port's clock: with the mode "virtual" in sshd/tools/mode/clock,
# `date +%s` answers from a counter of tenths of a second (sshd/tools/clock)
# and `sleep` adds to it instead of waiting, so the health probe's attempts
# and its cap are tested without real time; otherwise both are the real ones.
clock_tool() {  # clock_tool NAME BODY
  local real
  real=$(command -v "$1")
  {
    echo '#!/bin/sh'
    echo "T='$tools'"
    echo 'if [ "$(cat "$T/mode/clock" 2>/dev/null)" = virtual ]; then'
    echo '  now=$(cat "$T/clock" 2>/dev/null || echo 10000000000)'
    echo "$2"
    echo 'fi'
    echo "exec $real \"\$@\""
  } >"$tools/bin/$1"
  chmod 755 "$tools/bin/$1"
}
clock_tool date '  if [ "$1" = +%s ]; then echo $((now / 10)); exit 0; fi'
clock_tool sleep '  tenths=$(awk -v s="$1" '"'"'BEGIN { printf "%d", s * 10 + 0.5 }'"'"')
  echo $((now + tenths)) >"$T/clock"; exit 0'
# The hash commands of the tools port log their calls and run the real tool;
# openssl answers 127 with the mode "absent". The nocurl port has the real
# sha256sum and no openssl.
for t in openssl sha256sum; do
  real=$(command -v "$t" || echo /nonexistent)
  fake "$t" "[ \"\$mode\" = absent ] && exit 127
exec $real \"\$@\""
  rm -f "$tools/nocurl/$t"
done
for t in date sleep sha256sum cp mv rm cat mkdir chown chmod stat ls env true false basename dirname sh; do
  if p=$(command -v "$t"); then ln -s "$p" "$tools/nocurl/$t"; fi
done
: >"$tools/calls.log"
chmod 666 "$tools/calls.log"
chmod 777 "$tools"
chmod 755 "$tools/bin" "$tools/nocurl" "$tools/mode"

password=""
if [ "$(id -u)" -eq 0 ]; then
  user=kivoro-test
  # The user and its password are made once and kept, so that servers started
  # side by side (one per test program) all accept the same password.
  secret=/root/.kivoro-test-ssh-password
  make_user() {
    if ! id "$user" >/dev/null 2>&1; then
      useradd --create-home --shell /bin/sh "$user"
    fi
    if ! [ -s "$secret" ]; then
      (umask 077; python3 -c 'import secrets; print("Kt-" + secrets.token_hex(12))' >"$secret")
      echo "$user:$(cat "$secret")" | chpasswd
    fi
  }
  with_test_user_lock make_user
  password=$(cat "$secret")
  # The login drops to the test user, who must reach the key file.
  chmod 711 "$state" "$dir"
  chmod 644 "$dir/authorized_keys"
  mkdir -p /run/sshd
  use_pam=yes
else
  user=$(id -un)
  use_pam=no
fi

# Free ports are picked, then taken by sshd; another program may take one in
# between, so a start that does not listen on all six tries again.
for _attempt in 1 2 3 4 5; do
read -r port kbd_port pubkey_port nocmd_port mute_port nosftp_port tools_port nocurl_port < <(free_ports 8)

cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
Port $kbd_port
Port $pubkey_port
Port $nocmd_port
Port $mute_port
Port $nosftp_port
Port $tools_port
Port $nocurl_port
HostKey $dir/host_ed25519
HostKey $dir/host_ecdsa
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM $use_pam
PermitRootLogin no
PasswordAuthentication yes
KbdInteractiveAuthentication yes
PubkeyAuthentication yes
MaxAuthTries 20
MaxSessions 64
MaxStartups 64
LoginGraceTime 60
Subsystem sftp internal-sftp
AllowUsers $user
Match LocalPort $kbd_port
  PasswordAuthentication no
Match LocalPort $pubkey_port
  AuthenticationMethods publickey
Match LocalPort $nocmd_port
  SetEnv PATH=/nonexistent
Match LocalPort $mute_port
  ForceCommand cat >/dev/null
Match LocalPort $nosftp_port
  ForceCommand true
Match LocalPort $tools_port
  SetEnv PATH=$dir/tools/bin:/usr/local/bin:/usr/bin:/bin
Match LocalPort $nocurl_port
  SetEnv PATH=$dir/tools/nocurl
EOF

rm -f "$dir/sshd.log"
/usr/sbin/sshd -f "$dir/sshd_config" -E "$dir/sshd.log" || true
for _ in $(seq 100); do
  if [ -s "$dir/sshd.pid" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    break
  fi
  sleep 0.1
done
listening=0
for p in $port $kbd_port $pubkey_port $nocmd_port $mute_port $nosftp_port $tools_port $nocurl_port; do
  grep -q "Server listening on 127.0.0.1 port $p\." "$dir/sshd.log" 2>/dev/null && listening=$((listening + 1))
done
if [ -s "$dir/sshd.pid" ] && [ "$listening" -eq 8 ]; then
  cp "$dir/sshd.pid" "$state/sshd.pid"
  break
fi
# A port was taken in the meantime by another program: try other ports.
stop
done
if ! [ -s "$state/sshd.pid" ]; then
  echo "sshd did not start; see $dir/sshd.log" >&2
  cat "$dir/sshd.log" >&2 || true
  exit 1
fi

watch_owner

echo "KIVORO_TEST_SSH_HOST=127.0.0.1"
echo "KIVORO_TEST_SSH_PORT=$port"
echo "KIVORO_TEST_SSH_KBD_PORT=$kbd_port"
echo "KIVORO_TEST_SSH_PUBKEY_PORT=$pubkey_port"
echo "KIVORO_TEST_SSH_NOCMD_PORT=$nocmd_port"
echo "KIVORO_TEST_SSH_MUTE_PORT=$mute_port"
echo "KIVORO_TEST_SSH_NOSFTP_PORT=$nosftp_port"
echo "KIVORO_TEST_SSH_TOOLS_PORT=$tools_port"
echo "KIVORO_TEST_SSH_NOCURL_PORT=$nocurl_port"
echo "KIVORO_TEST_SSH_TOOLS_DIR=$tools"
printf 'KIVORO_TEST_SSH_TOOLS_PORT=%s\nKIVORO_TEST_SSH_NOCURL_PORT=%s\nKIVORO_TEST_SSH_TOOLS_DIR=%s\n' \
  "$tools_port" "$nocurl_port" "$tools" >"$dir/publish.env"
echo "KIVORO_TEST_SSH_USER=$user"
echo "KIVORO_TEST_SSH_KEY=$dir/user_key"
echo "KIVORO_TEST_SSH_HOST_KEY_PUB=$dir/host_ed25519.pub"
echo "KIVORO_TEST_SSH_HOST_KEY_ECDSA_PUB=$dir/host_ecdsa.pub"
if [ -n "$password" ]; then
  echo "KIVORO_TEST_SSH_PASSWORD=$password"
fi
