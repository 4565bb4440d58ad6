# Gatewarden headless in a container: built in one stage, run from a slim image holding the
# program and the libraries it links, as an unprivileged user, with its folder in a volume.
#
#   podman build --format docker -t gatewarden -f Containerfile .   (docker build -t gatewarden -f Containerfile .)
#   (--format docker keeps the HEALTHCHECK, which the OCI image format has no place for)
#   podman run -d --name gatewarden -p 843:843 --sysctl net.ipv4.ip_unprivileged_port_start=843 \
#       -v gatewarden:/var/lib/gatewarden gatewarden
#
# The server listens on port 843 inside the container as a user without any capability: the
# runtime lets it bind that port through net.ipv4.ip_unprivileged_port_start (Docker 20.10
# and later set it to 0 in every container with a network of its own; podman takes --sysctl).

FROM debian:12-slim AS build
RUN apt-get update \
 && apt-get install -y --no-install-recommends build-essential cmake ninja-build pkg-config \
        qt6-base-dev libsystemd-dev libacl1-dev libcap-dev \
 && rm -rf /var/lib/apt/lists/*
COPY . /src
RUN cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DGW_BUILD_TESTS=OFF -DGW_BUILD_BENCH=OFF \
 && cmake --build /build --target run-deps \
 && strip /build/gatewarden

FROM debian:12-slim
# The shared libraries the program links (Qt, libsystemd0, libacl1, libcap2); nothing else.
RUN apt-get update \
 && apt-get install -y --no-install-recommends libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 \
        libqt6dbus6 libsystemd0 libacl1 libcap2 \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --user-group --uid 843 --home-dir /var/lib/gatewarden --no-create-home \
        --shell /usr/sbin/nologin gatewarden \
 && install -d -o gatewarden -g gatewarden -m 0700 /var/lib/gatewarden
COPY --from=build /build/gatewarden /usr/bin/gatewarden
USER gatewarden
WORKDIR /var/lib/gatewarden
# Gatewarden.ini, policy.xml, Gatewarden.log and the error logs.
VOLUME /var/lib/gatewarden
EXPOSE 843
# --probe takes no lock and touches no file: exit 0 for a sound policy, 1 otherwise.
HEALTHCHECK --interval=30s --timeout=10s --start-period=10s --retries=3 \
    CMD ["/usr/bin/gatewarden", "--probe", "127.0.0.1:843", "--timeout", "5"]
# SIGTERM stops it promptly (podman stop, docker stop).
STOPSIGNAL SIGTERM
CMD ["/usr/bin/gatewarden", "--headless", "--app-dir", "/var/lib/gatewarden"]
