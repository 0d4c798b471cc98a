# The image scripts/image builds without a registry, for machines that reach one:
#   podman build -t tavrin-bench:0.1.0 -f Containerfile .
# Both install the layout of `cmake --install` under /usr/local (tavrin-bench and the simulated
# engine in bin/, the stand-in NVML library alone in lib/tavrin-bench/, the corpus in
# share/tavrin-bench/), run tavrin-bench as the unprivileged user bench (10001), and start in
# its home. tests/deploy checks that the two agree.
FROM docker.io/library/debian:bookworm-slim AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      g++ cmake make pkg-config libcurl4-openssl-dev libssl-dev nlohmann-json3-dev \
      libsimdjson-dev libpng-dev libboost-dev liburing-dev libjs-chart.js ca-certificates
COPY . /src
RUN cmake -S /src -B /build -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF \
      -DTAVRIN_BUILD_BENCH=OFF \
 && cmake --build /build -j"$(nproc)" --target tavrin-bench tavrin-sim-engine fake_nvml \
 && DESTDIR=/stage cmake --install /build --prefix /usr/local

FROM docker.io/library/debian:bookworm-slim
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      libcurl4 libssl3 libpng16-16 liburing2 libsimdjson14 ca-certificates \
 && rm -rf /var/lib/apt/lists/* \
 && groupadd --gid 10001 bench \
 && useradd --uid 10001 --gid 10001 --home-dir /home/bench --create-home \
      --shell /usr/sbin/nologin bench \
 && install -d -o 10001 -g 10001 /results
COPY --from=build /stage/usr/local/ /usr/local/
ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
USER 10001:10001
WORKDIR /home/bench
ENTRYPOINT ["/usr/local/bin/tavrin-bench"]
