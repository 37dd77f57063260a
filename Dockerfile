# Parcelry container image:
#   docker build -t parcelry .
#   docker run -p 8080:8080 -e AUTH_API_KEY=... -v parcelry-uploads:/var/lib/parcelry/uploads parcelry
# Both stages take their Debian packages from scripts/install-deps.sh (--build and
# --runtime), the same script CI runs, so the image cannot drift from the tested build.
# The build stage's run of it also installs the documentation page's viewer with npm ci
# (web/vendor/package-lock.json), which the binary embeds; the run stage has no Node.js.
# docs/operations.md describes the settings.

FROM debian:bookworm-slim AS build
COPY scripts/install-deps.sh /src/scripts/install-deps.sh
COPY web/vendor/package.json web/vendor/package-lock.json /src/web/vendor/
RUN bash /src/scripts/install-deps.sh --build && rm -rf /var/lib/apt/lists/*
COPY . /src
RUN cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARCELRY_TESTS=OFF \
 && cmake --build /build --target parcelry \
 && strip /build/parcelry

FROM debian:bookworm-slim
COPY scripts/install-deps.sh /tmp/install-deps.sh
RUN bash /tmp/install-deps.sh --runtime && rm -rf /var/lib/apt/lists/* /tmp/install-deps.sh
# A fixed uid/gid, so that a volume or bind mount can be prepared on the host.
RUN groupadd --system --gid 10001 parcelry \
 && useradd --system --uid 10001 --gid parcelry --home-dir /var/lib/parcelry \
      --no-create-home --shell /usr/sbin/nologin parcelry \
 && install -d -o parcelry -g parcelry -m 0750 /etc/parcelry /var/lib/parcelry /var/lib/parcelry/uploads
COPY --from=build /build/parcelry /usr/bin/parcelry
# Owned by the service: when the admin credentials are not in the environment, the
# first start writes generated ones into this file (temp file and rename in
# /etc/parcelry) and prints them in the container's output.
COPY --chown=parcelry:parcelry packaging/container/config.yaml /etc/parcelry/config.yaml
RUN chmod 0600 /etc/parcelry/config.yaml

USER parcelry
WORKDIR /var/lib/parcelry
VOLUME ["/var/lib/parcelry/uploads"]
EXPOSE 8080
# SIGTERM starts the graceful stop (5 seconds for running requests), inside docker
# stop's default 10 seconds.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/parcelry"]
CMD ["-config", "/etc/parcelry/config.yaml"]
