#!/usr/bin/env bash
# debian-slim-rootfs.sh OUT.tar: a Debian 12 root as slim as the debian:12-slim image, from the
# Debian mirror alone (debootstrap), for `podman import` where no container registry is reached.
#
#   bash scripts/debian-slim-rootfs.sh /var/tmp/debian-12-slim.tar
#   podman import --change 'CMD ["bash"]' /var/tmp/debian-12-slim.tar docker.io/library/debian:12-slim
#
# Run as root. GW_DEBIAN_MIRROR names another mirror (http://deb.debian.org/debian by default).
# The root is the minbase variant (the Essential and required packages, apt) with what the slim
# image leaves out taken out, and kept out of every package installed in it later: the
# documentation but the copyright files, manual and info pages, and translations. apt keeps no
# downloaded package and no package lists in it.
set -euo pipefail
out=${1:?usage: debian-slim-rootfs.sh OUT.tar}
mirror=${GW_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=bookworm

work=$(mktemp -d /var/tmp/gw-rootfs-XXXXXX)
# debootstrap mounts /proc and /sys in the root while it works; one that failed half-way may
# leave them there, and removing the root must not reach into them.
cleanup() {
  local mounts
  mounts=$(awk -v r="$work/" 'index($2, r) == 1 {print $2}' /proc/self/mounts | sort -r)
  for m in $mounts; do umount -l "$m" || true; done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
root=$work/root

debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -n 30 "$work/debootstrap.log" >&2
  echo "debian-slim-rootfs: debootstrap of $suite from $mirror failed" >&2
  exit 1
}

# What dpkg leaves out of every package from now on (apt-get install in a Containerfile too).
cat >"$root/etc/dpkg/dpkg.cfg.d/slim" <<'EOF'
# Documentation, manual and info pages and translations are not installed in this image;
# each package's copyright file and the locale aliases stay.
path-exclude /usr/share/doc/*
path-include /usr/share/doc/*/copyright
path-exclude /usr/share/man/*
path-exclude /usr/share/groff/*
path-exclude /usr/share/info/*
path-exclude /usr/share/lintian/*
path-exclude /usr/share/linda/*
path-exclude /usr/share/locale/*
path-include /usr/share/locale/locale.alias
EOF
# ...and the same files of the packages already there.
find "$root/usr/share/doc" -mindepth 1 ! -type d ! -name copyright -delete
find "$root/usr/share/doc" -mindepth 1 -type d -empty -delete
find "$root/usr/share/locale" -mindepth 1 ! -type d ! -name locale.alias -delete
find "$root/usr/share/locale" -mindepth 1 -type d -empty -delete
for folder in man groff info lintian linda; do
  [ -d "$root/usr/share/$folder" ] && find "$root/usr/share/$folder" -mindepth 1 -delete
done

# apt: no translated descriptions, no package cache files, and no downloaded package kept
# after it is installed, so an image layer holds only what was installed.
cat >"$root/etc/apt/apt.conf.d/90slim" <<'EOF'
Acquire::Languages "none";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
DPkg::Post-Invoke { "rm -f /var/cache/apt/archives/*.deb /var/cache/apt/archives/partial/*.deb || true"; };
APT::Update::Post-Invoke { "rm -f /var/cache/apt/archives/*.deb /var/cache/apt/archives/partial/*.deb || true"; };
EOF
# The suites an image of Debian 12 follows, security updates included.
rm -f "$root/etc/apt/sources.list"
cat >"$root/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: ${mirror%/debian}/debian-security
Suites: $suite-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF

# debootstrap takes the release as it was; the updates and security fixes since come now.
mount -t proc proc "$root/proc"
DEBIAN_FRONTEND=noninteractive chroot "$root" sh -c 'apt-get update -qq && apt-get upgrade -y -qq' \
  >"$work/upgrade.log" 2>&1 || {
  tail -n 30 "$work/upgrade.log" >&2
  echo "debian-slim-rootfs: updating the root's packages failed" >&2
  exit 1
}
umount "$root/proc"

# What the build of the root left behind: downloaded packages, package lists, logs, the
# previous copies of dpkg's and debconf's databases, and this machine's name and resolver,
# which the container runtime provides.
rm -rf "$root"/var/cache/apt/* "$root"/var/lib/apt/lists/*
mkdir -p "$root/var/lib/apt/lists/partial" "$root/var/cache/apt/archives/partial"
find "$root/var/log" -type f -delete
rm -f "$root"/var/cache/debconf/*-old "$root"/var/lib/dpkg/*-old
rm -f "$root/etc/hostname" "$root/etc/resolv.conf" "$root/etc/hosts"

# Device nodes and mount points are the runtime's business: only their folders go in.
tmp_out=$(mktemp "$out.XXXXXX")
tar --numeric-owner --xattrs -C "$root" \
    --exclude='./dev/*' --exclude='./proc/*' --exclude='./sys/*' --exclude='./run/*' \
    -cf "$tmp_out" .
mv -f "$tmp_out" "$out"
