#!/usr/bin/env bash
# container.sh BUILD ASAN_BUILD: builds the image from the Containerfile with podman and runs it as a user would, then plays deploy/kubernetes.yaml and takes it down.
#
# As root, with the packages of scripts/packages.txt (podman, runc, catatonit, debootstrap).
# Nothing comes from a container registry: the base image debian:12-slim is made from the
# Debian mirror (scripts/debian-slim-rootfs.sh) and kept for a week in
# $GW_CONTAINER_CACHE (/var/cache/gatewarden-ci); a missing, stale or damaged copy is made
# again. podman keeps its images, containers and volumes for this run in a folder of its own,
# removed at the end, so every run starts from nothing and leaves nothing. The containers run
# in a network namespace of this run's own, so the ports they publish (843, 8843) never meet
# the machine's. BUILD's gatewardend is the client that asks for the policy.
#
# Time on two cores: making the base about 1.5 minutes (seconds with the cached copy), building
# the image 2 to 5 (the compiler's packages, then the daemon's compilation, slower while the
# machine is busy), the checks about 20 seconds and the clean-up as long: 4 to 6 minutes.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
client=$build/gatewardend
limit_bytes=90000000   # 90 MB as podman counts an image's size
cache_dir=${GW_CONTAINER_CACHE:-/var/cache/gatewarden-ci}
cache_days=7
image=localhost/gatewarden:latest

fail() { echo "container: FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (podman runs the containers as root here)"
[ -x "$client" ] || fail "$client is missing: build BUILD first"
for tool in podman runc debootstrap nsenter ip; do
  command -v "$tool" >/dev/null || fail "$tool is missing: install scripts/packages.txt (make deps)"
done
# podman builds the pause image of a pod from catatonit, where no registry is at hand.
[ -x /usr/libexec/podman/catatonit ] || fail "catatonit is missing: install scripts/packages.txt (make deps)"

work=$(mktemp -d /var/tmp/gw-container-XXXXXX)
ns=gw-container-${work##*-}
podman_base=(podman --root "$work/storage" --runroot "$work/run" --tmpdir "$work/libpod")
log=$work/podman.log

# podman as configured for this run, in the host's network (the build fetches packages).
pmhost() { "${podman_base[@]}" "$@" 2>>"$log"; }
# ...and in this run's network namespace (everything that publishes a port).
pm() { nsenter --net="/run/netns/$ns" "${podman_base[@]}" "$@" 2>>"$log"; }
in_ns() { nsenter --net="/run/netns/$ns" "$@"; }

cleanup() {
  local status=$?
  set +e
  if [ $status -ne 0 ] && [ -s "$log" ]; then
    echo "--- podman's messages (last 40 lines)" >&2
    tail -n 40 "$log" >&2
  fi
  if [ -e "/run/netns/$ns" ]; then
    pm pod rm -a -f -t 0 >/dev/null
    pm rm -a -f -t 0 >/dev/null
    pm volume rm -a -f >/dev/null
    ip netns delete "$ns"
  fi
  pmhost rmi -a -f >/dev/null
  # The storage's own mounts (overlay layers, the volume of a container that did not stop).
  awk -v w="$work/" 'index($2, w) == 1 {print $2}' /proc/self/mounts | sort -r | while read -r m; do
    umount -l "$m"
  done
  rm -rf --one-file-system "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# On these machines the runtime may not raise the open-file or process limits to podman's
# defaults (1048576, or podman's own), and crun is not what they run: runc, the limits set.
# Without systemd the health checks have no timer; `podman healthcheck run` runs them.
cat >"$work/containers.conf" <<'EOF'
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=4096:4096"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
EOF
export CONTAINERS_CONF=$work/containers.conf
ip netns add "$ns"
in_ns ip link set lo up

step_start=0
step() { step_start=$(date +%s); echo "--- $*"; }
step_done() { echo "    done in $(( $(date +%s) - step_start ))s"; }

# Waits up to a minute for a command to succeed; fails with what it last said.
wait_until() {
  local what=$1 out=$work/wait.out
  shift
  local deadline=$(( $(date +%s) + 60 ))
  until "$@" >"$out" 2>&1; do
    [ "$(date +%s)" -lt "$deadline" ] || { cat "$out" >&2; fail "$what: not within 60s"; }
    sleep 0.2
  done
}
# The policy served on 127.0.0.1:PORT of this run's network, asked for as a client does;
# ok when it contains TEXT.
serves() {
  local reply
  reply=$(in_ns "$client" --probe "127.0.0.1:$1" --timeout 5 2>&1) && grep -qF -- "$2" <<<"$reply"
}
# A process's status lines, from /proc inside the container.
status_of() { pm exec "$1" cat /proc/1/status; }
expect_line() {  # TEXT REGEX WHAT
  grep -qE "$2" <<<"$1" || { echo "$1" >&2; fail "$3"; }
}

# --- the base image, from the cache or made afresh
step "base image debian:12-slim (from the Debian mirror)"
base_tar=$cache_dir/debian-12-slim.tar
if [ -f "$base_tar" ] && [ -f "$base_tar.sha256" ] &&
   [ -n "$(find "$base_tar" -mtime -"$cache_days" 2>/dev/null)" ] &&
   (cd "$cache_dir" && sha256sum --quiet -c "$base_tar.sha256" 2>/dev/null); then
  echo "    the copy in $cache_dir"
else
  bash "$src/scripts/debian-slim-rootfs.sh" "$work/debian-12-slim.tar"
  base_tar=$work/debian-12-slim.tar
  # Kept for the next run when the cache folder can be written; a run never needs it.
  if mkdir -p "$cache_dir" 2>/dev/null && tmp=$(mktemp "$cache_dir/.debian-12-slim.XXXXXX" 2>/dev/null); then
    if cp "$base_tar" "$tmp" && mv -f "$tmp" "$cache_dir/debian-12-slim.tar" &&
       (cd "$cache_dir" && sha256sum debian-12-slim.tar >"$tmp.sum" && mv -f "$tmp.sum" debian-12-slim.tar.sha256); then
      echo "    kept in $cache_dir"
    else
      rm -f "$tmp" "$tmp.sum"
    fi
  fi
fi
pmhost import --quiet --change 'CMD ["bash"]' "$base_tar" docker.io/library/debian:12-slim >/dev/null
echo "    $(pmhost image inspect --format '{{.Size}}' docker.io/library/debian:12-slim) bytes"
step_done

# --- the image
step "podman build --format docker -f Containerfile"
# The RUN steps fetch Debian packages through the host's network, nothing else.
pmhost build --pull=never --network host --format docker -t "$image" -f "$src/Containerfile" "$src" \
  >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; fail "the image did not build"; }
step_done

step "the image: size, user, health check, signal, volume, libraries"
size=$(pmhost image inspect --format '{{.Size}}' "$image")
echo "    $size bytes ($(( size / 1000000 )) MB)"
[ "$size" -le "$limit_bytes" ] || fail "the image is $size bytes, more than $limit_bytes"
config=$(pmhost image inspect --format '{{.Config.User}}|{{.Config.StopSignal}}|{{json .Config.Healthcheck.Test}}|{{json .Config.Volumes}}|{{json .Config.ExposedPorts}}' "$image")
expected='843:843|SIGTERM|["CMD","/usr/bin/gatewardend","--probe","127.0.0.1:843","--timeout","5"]|{"/var/lib/gatewarden":{}}|{"843/tcp":{}}'
[ "$config" = "$expected" ] || fail "the image's configuration is $config, not $expected"
# Every library the daemon links is there, and none of Qt.
libraries=$(pmhost run --rm --network none "$image" ldd /usr/bin/gatewardend)
if grep -qE 'not found|libQt' <<<"$libraries"; then echo "$libraries" >&2; fail "the daemon's libraries"; fi
if pmhost run --rm --network none "$image" sh -c 'ls /usr/lib/*/ | grep -i qt'; then fail "Qt in the image"; fi
step_done

# --- podman run, as the Containerfile's comment says
step "podman run: health check, user and capabilities, a policy request on the published port"
pm run -d --name gw-run -p 843:843 --sysctl net.ipv4.ip_unprivileged_port_start=843 \
  -v gw-run-data:/var/lib/gatewarden "$image" >/dev/null
wait_until "the health check of the running container" pm healthcheck run gw-run
status=$(status_of gw-run)
expect_line "$status" $'^Uid:\t843\t843\t843\t843$' "the server does not run as uid 843"
expect_line "$status" $'^Gid:\t843\t843\t843\t843$' "the server does not run as gid 843"
for set in CapEff CapPrm CapAmb; do
  expect_line "$status" "^$set:\s+0+$" "the server holds capabilities ($set)"
done
[ "$(pm exec gw-run cat /proc/1/cmdline | tr '\0' ' ')" = "/usr/bin/gatewardend --app-dir /var/lib/gatewarden " ] ||
  fail "the server is not the container's first process (signals would not reach it)"
serves 843 '<cross-domain-policy' || fail "no policy on the published port 843"
# The folder is the server's: a policy.xml put there is what the next client gets.
pm exec gw-run sh -c 'printf "%s" "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"4343\"/></cross-domain-policy>" >/var/lib/gatewarden/policy.xml'
wait_until "the policy.xml written in the volume" serves 843 'to-ports="4343"'
step_done

step "podman stop: SIGTERM ends the server (podman would kill it after 20s)"
start=$(date +%s%N)
pm stop -t 20 gw-run >/dev/null
echo "    stopped in $(( ($(date +%s%N) - start) / 1000000 )) ms"
[ "$(pm inspect --format '{{.State.ExitCode}}' gw-run)" = 0 ] ||
  fail "the server did not end by itself on SIGTERM (exit $(pm inspect --format '{{.State.ExitCode}}' gw-run))"
pm rm gw-run >/dev/null
# What the server made stays in the volume, the server's own; its activity log ends with the
# banner of the stopping path.
data=$(pm volume inspect --format '{{.Mountpoint}}' gw-run-data)
tail -n 1 "$data/Gatewarden.log" | grep -q 'GWD Unloaded' || fail "no stop banner: the server did not take its stopping path"
for file in Gatewarden.ini Gatewarden.log policy.xml; do
  [ "$(stat -c %u "$data/$file" 2>/dev/null)" = 843 ] || fail "$file is not in the volume, or not the server's"
done
step_done

step "podman run: settings and policy mounted read-only and owned by root"
mkdir "$work/settings"
printf 'listenport=843\r\nmaxconnections=10\r\n' >"$work/settings/Gatewarden.ini"
printf '%s' '<cross-domain-policy><allow-access-from domain="*" to-ports="4444"/></cross-domain-policy>' \
  >"$work/settings/policy.xml"
chmod 0644 "$work/settings/"*
cp -p "$work/settings/Gatewarden.ini" "$work/Gatewarden.ini.before"
pm run -d --name gw-ro -p 843:843 --sysctl net.ipv4.ip_unprivileged_port_start=843 \
  -v gw-run-data:/var/lib/gatewarden \
  -v "$work/settings/Gatewarden.ini:/var/lib/gatewarden/Gatewarden.ini:ro" \
  -v "$work/settings/policy.xml:/var/lib/gatewarden/policy.xml:ro" "$image" >/dev/null
wait_until "the read-only policy.xml" serves 843 'to-ports="4444"'
grep -qx 'slots=10' <<<"$(pm exec gw-ro gatewardend --status)" ||
  fail "the mounted settings file is not read as written (maxconnections)"
pm stop -t 20 gw-ro >/dev/null
[ "$(pm inspect --format '{{.State.ExitCode}}' gw-ro)" = 0 ] || fail "the server with read-only settings did not stop cleanly"
cmp -s "$work/settings/Gatewarden.ini" "$work/Gatewarden.ini.before" || fail "the read-only Gatewarden.ini changed"
pm rm gw-ro >/dev/null
pm volume rm gw-run-data >/dev/null
step_done

# --- the manifest, played by podman
step "podman kube play deploy/kubernetes.yaml"
before=$(pm volume ls -q; pm pod ps -q; pm ps -aq)
[ -z "$before" ] || fail "something is left from the runs above: $before"
# --network podman: the default network, which needs no configuration file of its own (kube
# play would otherwise write one for its pods into the machine's /etc/cni/net.d).
pm kube play --network podman "$src/deploy/kubernetes.yaml" >/dev/null
server=gatewarden-pod-0-server
# The ConfigMap's policy, through the port the pod publishes (a cluster's Service maps 843 there).
policy_mark=$(grep -o 'to-ports="[^"]*"' "$src/deploy/kubernetes.yaml" | head -n 1)
[ -n "$policy_mark" ] || fail "no policy in deploy/kubernetes.yaml"
wait_until "the pod's policy on port 8843" serves 8843 "$policy_mark"
# The liveness probe, as podman runs it.
pm healthcheck run "$server" >/dev/null || fail "the pod's liveness probe fails"
status=$(status_of "$server")
expect_line "$status" $'^Uid:\t843\t843\t843\t843$' "the pod's server does not run as uid 843"
for set in CapEff CapPrm CapAmb CapBnd; do
  expect_line "$status" "^$set:\s+0+$" "the pod's server holds capabilities ($set)"
done
expect_line "$status" $'^NoNewPrivs:\t1$' "the pod's server may gain privileges"
[ "$(pm exec "$server" cat /proc/1/cmdline | tr '\0' ' ')" = "/usr/bin/gatewardend --app-dir /dev/shm/gatewarden " ] ||
  fail "the pod's server is not its container's first process"
if pm exec "$server" touch /written 2>/dev/null; then fail "the pod's root file system can be written"; fi
grep -qx 'port=8843' <<<"$(pm exec "$server" gatewardend --status)" || fail "--status in the pod"
# Every line of the ConfigMap's settings is read (the file's lines end in CR LF; the start-up
# command converts the ConfigMap's).
check=$(pm exec "$server" gatewardend --app-dir /dev/shm/gatewarden --check 2>&1 || true)
grep -q '^settings: listenport=8843 ' <<<"$check" || fail "--check in the pod: $check"
if grep -q 'is not set' <<<"$check"; then fail "the pod's settings are not read as written: $check"; fi
pm exec "$server" test -s /dev/shm/gatewarden/Gatewarden.log || fail "no activity log in the pod"
step_done

step "podman stop of the pod's server, then podman kube down"
pm stop -t 20 "$server" >/dev/null
[ "$(pm inspect --format '{{.State.ExitCode}}' "$server")" = 0 ] || fail "the pod's server did not end by itself on SIGTERM"
pm kube down "$src/deploy/kubernetes.yaml" >/dev/null
after=$(pm volume ls -q; pm pod ps -q; pm ps -aq)
[ -z "$after" ] || fail "podman kube down left: $after"
step_done
echo "container: image $size bytes; every check passed"
