#!/usr/bin/env bash
# The packages on a bare Debian 12 root (debootstrap's minbase: only what apt pulls in besides):
# apt-get installs the suite's and qm4270-mqtt beside it, whose program runs there; the udev rule, the units and the tmpfiles.d entry are where udev and
# systemd read them, udev is told to reload and trigger the hidraw devices, the lock directory and
# its file are made root's, the system user qm4270 exists in plugdev; the
# cron example, run as that user exactly as shipped, reaches qm4270 and its messages reach the
# system logger; apt-get purge then leaves no file of either package behind, and the user stays.
# The root: bare_root_common.sh.
set -euo pipefail
deb_dir=$1
source "$(dirname "$0")/bare_root_common.sh"
debs=("$deb_dir"/qm4270_*.deb)
[[ -e ${debs[0]} ]] || { echo "no package in $deb_dir: deb_build made none"; exit 77; }
deb=${debs[0]}
mqtt_debs=("$deb_dir"/qm4270-mqtt_*.deb)
[[ -e ${mqtt_debs[0]} ]] || { echo "FAIL: no qm4270-mqtt package in $deb_dir" >&2; exit 1; }
mqtt_deb=${mqtt_debs[0]}
bare_root_prepare socat

work=$(mktemp -d)
trap 'rm -rf --one-file-system "$work"' EXIT
root=$work/root
cp -a "$cache/bookworm" "$root"
cp "$deb" "$mqtt_deb" "$root/tmp/"
package_file=/tmp/$(basename "$deb") mqtt_package_file=/tmp/$(basename "$mqtt_deb")
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

# Everything inside runs in a mount namespace of its own: its mounts end with it.
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
root=$1 cache=$2 online=$3 package_file=$4 work=$5 mqtt_package_file=$6
mount -t proc proc "$root/proc"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"; }

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Every path of the root but the kernel's, apt's and dpkg's own bookkeeping and the logs.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./tmp -o -path ./var/cache \
    -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./var/log \) -prune -o -print) | LC_ALL=C sort
}

if [[ $online -eq 1 ]]; then
  in_root apt-get update -q >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; exit 1; }
elif ! compgen -G "$root/var/lib/apt/lists/*_Packages" >/dev/null; then
  echo "the Debian mirror is out of reach and the kept root has no package lists: skipped"
  exit 77
fi
# udev does not run in a bare root: a stand-in for udevadm, and the directory that says udev runs,
# record what the package asks of it. The stand-in goes in /usr/sbin, as apt runs the install
# scripts with a PATH of its own, without /usr/local.
mkdir -p "$root/run/udev"
printf '#!/bin/sh\necho "$*" >>/tmp/udevadm.calls\n' >"$root/usr/sbin/udevadm"
chmod 755 "$root/usr/sbin/udevadm"
snapshot >"$work/before"
if ! in_root apt-get install -y -q "$package_file" "$mqtt_package_file" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  exit 1
fi

# In place, and the package's.
for path in /usr/lib/udev/rules.d/60-qm4270.rules /usr/lib/systemd/system/qm4270-update.service \
    /usr/lib/systemd/system/qm4270-update.timer /usr/lib/systemd/system/qm4270dtest.service \
    /usr/lib/tmpfiles.d/qm4270.conf /usr/share/doc/qm4270/copyright /usr/bin/qm4270mqtt \
    /usr/lib/systemd/system/qm4270mqtt.service /usr/share/doc/qm4270-mqtt/copyright; do
  [[ -f $root$path ]] || { fail "$path is not installed"; continue; }
  in_root dpkg -S "$path" >/dev/null 2>&1 || fail "$path does not belong to a package"
done
# The MQTT program finds every library it links here, from the dependencies apt installed.
version=$(in_root qm4270mqtt --version 2>&1) || fail "qm4270mqtt --version: $version"
[[ $version == "qm4270mqtt (qm4270) "* ]] || fail "qm4270mqtt --version says: $version"
calls=$(cat "$root/tmp/udevadm.calls" 2>/dev/null || true)
[[ $calls == $'control --reload-rules\ntrigger --subsystem-match=hidraw' ]] ||
  fail "at install, udevadm was called with:"$'\n'"${calls:-nothing}"
# The service user.
account=$(in_root getent passwd qm4270 || true)
IFS=: read -r _ _ uid _ _ home shell <<<"$account"
[[ -n $account ]] || fail "there is no user qm4270"
[[ ${uid:-1000} -lt 1000 ]] || fail "qm4270 is not a system user: uid ${uid:-none}"
[[ ${home:-} == /var/lib/qm4270 && ${shell:-} == /usr/sbin/nologin ]] ||
  fail "qm4270 has home '${home:-}' and shell '${shell:-}'"
groups=" $(in_root id -nG qm4270 2>/dev/null) "
[[ $groups == *" qm4270 "* && $groups == *" plugdev "* ]] || fail "qm4270 is in the groups:$groups"
made=$(in_root stat -c '%a %U %G' /var/lib/qm4270 2>/dev/null || true)
[[ $made == "700 qm4270 qm4270" ]] || fail "/var/lib/qm4270 is '$made'"
made=$(in_root stat -c '%a %U %G' /run/lock/qm4270 2>/dev/null || true)
[[ $made == "3770 root plugdev" ]] || fail "/run/lock/qm4270 is '$made'"
made=$(in_root stat -c '%a %U %G %F' /run/lock/qm4270/qm4270.lock 2>/dev/null || true)
[[ $made == "660 root plugdev regular empty file" ]] || fail "/run/lock/qm4270/qm4270.lock is '$made'"

# The cron example as cron would run it: its variables, then the line's command by /bin/sh as
# the line's user, with the environment cron gives a job.
cron_file=$root/usr/share/doc/qm4270/cron/qm4270
settings=() job=""
while IFS= read -r line; do
  [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
  if [[ $line =~ ^([A-Za-z_][A-Za-z0-9_]*)=(.*)$ ]]; then
    settings+=("$line")
  else
    job=$line
  fi
done <"$cron_file"
read -r _ _ _ _ _ cron_user command <<<"$job"
[[ $cron_user == qm4270 ]] || fail "the cron line runs as '$cron_user'"
socat -u UNIX-RECV:"$root/dev/log",mode=666 CREATE:"$work/syslog" &
listener=$!
for _ in $(seq 50); do [[ -S $root/dev/log ]] && break; sleep 0.1; done
chroot "$root" env -i HOME=/var/lib/qm4270 LOGNAME=qm4270 SHELL=/bin/sh "${settings[@]}" \
  setpriv --reuid=qm4270 --regid=qm4270 --init-groups /bin/sh -c "$command" >"$work/cron.out" 2>&1 || true
sleep 0.5
kill "$listener" 2>/dev/null || true
wait "$listener" 2>/dev/null || true
logged=$(tr '\0' '\n' <"$work/syslog" 2>/dev/null || true)
[[ ! -s $work/cron.out ]] || fail "the cron job wrote outside the log:"$'\n'"$(cat "$work/cron.out")"
# No station here: qm4270 ran, took the station lock as its user, and said so.
for message in 'qm4270: Open Device...' 'qm4270: Failed to open device.'; do
  grep -qF "$message" <<<"$logged" || fail "the system logger did not get '$message'; it got:"$'\n'"$logged"
done
grep -q 'lock file' <<<"$logged" && fail "the station lock failed for the cron job:"$'\n'"$logged"

# The units as installed, where systemd's tools are: verify needs the system's own targets.
if command -v systemd-analyze >/dev/null && [[ -e /usr/lib/systemd/system/sysinit.target ]]; then
  verify_root=$work/verify
  mkdir -p "$verify_root/usr/lib/systemd" "$verify_root/usr/bin"
  cp -r /usr/lib/systemd/system "$verify_root/usr/lib/systemd/"
  cp "$root/usr/lib/systemd/system/"qm4270* "$verify_root/usr/lib/systemd/system/"
  cp "$root/usr/bin/"qm4270* "$verify_root/usr/bin/"
  for unit in "$verify_root/usr/lib/systemd/system/"qm4270*; do
    messages=$(systemd-analyze verify --root="$verify_root" --man=no "$unit" 2>&1) && [[ -z $messages ]] ||
      fail "systemd-analyze verify $(basename "$unit"):"$'\n'"$messages"
  done
else
  echo "systemd-analyze is not here: the installed units are not verified"
fi

in_root dpkg -L qm4270 qm4270-mqtt >"$work/files"
if ! in_root apt-get purge -y -q qm4270-mqtt qm4270 >"$work/purge.log" 2>&1; then
  cat "$work/purge.log" >&2
  exit 1
fi
for package in qm4270 qm4270-mqtt; do
  [[ -z $(in_root dpkg-query -W -f='${Status}' "$package" 2>/dev/null) ]] || fail "dpkg still knows $package after the purge"
done
[[ $(tail -n 1 "$root/tmp/udevadm.calls") == "control --reload-rules" ]] || fail "udev did not reload its rules after the purge"
while IFS= read -r path; do
  [[ -e $root$path && ! -d $root$path ]] && fail "$path is left after the purge"
done <"$work/files"
# A package installed (the libraries apt pulled in) that owns the path; dpkg may know a file of
# the merged /usr by its name in /lib.
owned() {
  in_root dpkg -S "$1" >/dev/null 2>&1 ||
    { [[ $1 =~ ^/usr(/(lib|bin|sbin)/.*)$ ]] && in_root dpkg -S "${BASH_REMATCH[1]}" >/dev/null 2>&1; }
}
# Anything new since before the install must belong to a package still installed or be the
# accounts, which stay, and adduser's lock file.
while IFS= read -r path; do
  path=${path#.}
  case $path in
    /etc/passwd|/etc/group|/etc/shadow|/etc/gshadow|/etc/passwd-|/etc/group-|/etc/shadow-|/etc/gshadow-) continue ;;
    /run/adduser) continue ;;
  esac
  owned "$path" || fail "$path is left after the purge"
done < <(LC_ALL=C comm -13 "$work/before" <(snapshot))
in_root getent passwd qm4270 >/dev/null || fail "the user qm4270 went with the purge"
in_root getent group qm4270 >/dev/null || fail "the group qm4270 went with the purge"

[[ $failures -eq 0 ]] && echo "ok: both packages installed on a bare Debian 12 root, $version ran, the cron example logged, purged clean; the user qm4270 stays"
exit $((failures > 0))
INSIDE

unshare --mount --propagation private -- bash "$work/inside.sh" "$root" "$cache" "$online" "$package_file" "$work" "$mqtt_package_file"
