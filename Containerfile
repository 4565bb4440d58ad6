# Gatewarden's daemon (gatewardend, no Qt) in a container: built in one stage, run from
# debian:12-slim holding the daemon and the four libraries it links, as the unprivileged
# uid 843 with no capability, its folder in a volume. The image is about 83 MB as podman counts
# it, 2 MB more than the base.
#
#   podman build --format docker -t gatewarden -f Containerfile .   (docker build -t gatewarden -f Containerfile .)
#   (--format docker keeps the HEALTHCHECK, which the OCI image format has no place for)
#   podman run -d --name gatewarden -p 843:843 --sysctl net.ipv4.ip_unprivileged_port_start=843 \
#       --cap-drop all --security-opt no-new-privileges -v gatewarden:/var/lib/gatewarden gatewarden
#   podman healthcheck run gatewarden          (exit 0: the policy is served and sound)
#   podman exec gatewarden gatewardend --status
#   podman kill -s HUP gatewarden              (re-reads Gatewarden.ini and policy.xml)
#   podman stop gatewarden                     (SIGTERM: the server stops at once)
#
# The server listens on port 843 inside the container as a user without any capability: the
# runtime lets it bind that port through net.ipv4.ip_unprivileged_port_start (Docker 20.10
# and later set it to 0 in every container with a network of its own; podman takes --sysctl).
# deploy/kubernetes.yaml runs the same image in a cluster.

FROM debian:12-slim AS build
# The compiler and the headers of the daemon's libraries; no Qt, no test framework.
RUN apt-get update \
 && apt-get install -y --no-install-recommends g++ cmake ninja-build pkg-config \
        libsystemd-dev libacl1-dev libexpat1-dev libcap-dev \
 && rm -rf /var/lib/apt/lists/*
COPY . /src
RUN cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_DAEMON_ONLY=ON \
 && cmake --build /build --target run-deps \
 && strip /build/gatewardend

FROM debian:12-slim
# The shared libraries the daemon links (libc6 comes with them; the C++ runtime is linked in); nothing else.
# The user has fixed ids so that a folder of the host, or a cluster's securityContext, can
# name it; no lastlog or faillog entry (a sparse file would be stored whole in the layer).
RUN apt-get update \
 && apt-get install -y --no-install-recommends libsystemd0 libexpat1 libacl1 libcap2 \
 && rm -rf /var/lib/apt/lists/* /var/log/apt/* /var/log/dpkg.log /var/cache/debconf/*-old /var/lib/dpkg/*-old \
 && groupadd --system --gid 843 gatewarden \
 && useradd --system --no-log-init --uid 843 --gid 843 --home-dir /var/lib/gatewarden --no-create-home \
        --shell /usr/sbin/nologin gatewarden \
 && install -d -o 843 -g 843 -m 0700 /var/lib/gatewarden
COPY --from=build /build/gatewardend /usr/bin/gatewardend
# Numeric, so that a runtime asked to run no root (runAsNonRoot) can tell without /etc/passwd.
USER 843:843
# ERROR.LOG and TRKERROR.LOG go to the working directory: the same folder.
WORKDIR /var/lib/gatewarden
# Gatewarden.ini, policy.xml, Gatewarden.log and the error logs.
VOLUME /var/lib/gatewarden
EXPOSE 843
# --probe takes no lock and touches no file: exit 0 for a sound policy, 1 otherwise.
HEALTHCHECK --interval=30s --timeout=10s --start-period=10s --retries=3 \
    CMD ["/usr/bin/gatewardend", "--probe", "127.0.0.1:843", "--timeout", "5"]
# SIGTERM stops it promptly (podman stop, docker stop, a pod's deletion).
STOPSIGNAL SIGTERM
CMD ["/usr/bin/gatewardend", "--app-dir", "/var/lib/gatewarden"]
