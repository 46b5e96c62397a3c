#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: only missing packages
# are installed, and the package lists are refreshed only when something has to be installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  protobuf-compiler libprotobuf-dev libprotoc-dev
  libboost-dev libboost-system-dev libboost-date-time-dev
  libgoogle-glog-dev libgflags-dev
  pybind11-dev python3-dev python3-pytest python3-protobuf
  libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libjsoncpp-dev
  libgeoip-dev geoip-database
  libgoogle-perftools-dev
  libsqlite3-dev libyaml-cpp-dev libre2-dev
  # the PostgreSQL datastore (libpq) and the server its tests and the cluster demo start
  libpq-dev postgresql
  libgtest-dev libgmock-dev libbenchmark-dev
  # hearthd's HTTP API: TLS and the Prometheus metrics registry
  libssl-dev prometheus-cpp-dev openssl
  # the Prometheus server that an end-to-end test runs to scrape a host's /metrics
  prometheus
  # examples/http-road.sh (the curl session of the HTTP API) and its test
  curl jq
  # the end-to-end tests check the HTTP API's answers against its OpenAPI document
  python3-jsonschema
  # the web console's browser test: headless chromium driven by selenium
  chromium chromium-driver python3-selenium
  # corvel-cli's completion scripts are loaded in both shells by the tests
  zsh
  # vcmgr and vcsim-lab (Go, GOPATH mode against /usr/share/gocode)
  golang-go golang-github-vmware-govmomi-dev golang-google-protobuf-dev protoc-gen-go
)

# With --fuzz, also what `make fuzz` needs: clang and its libFuzzer and sanitizer runtimes.
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The user-agent patterns, from the npm registry, pinned, into the project (not committed).
UAP_VERSION=0.18.0
UAP_DIR="$(cd "$(dirname "$0")/.." && pwd)/third_party/uap-core"
if [ ! -f "$UAP_DIR/regexes.yaml" ] || [ "$(cat "$UAP_DIR/VERSION" 2>/dev/null)" != "$UAP_VERSION" ]; then
  echo "install-deps: fetching uap-core $UAP_VERSION"
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent "uap-core@$UAP_VERSION" >/dev/null && tar xzf "uap-core-$UAP_VERSION.tgz")
  mkdir -p "$UAP_DIR"
  cp "$tmp/package/regexes.yaml" "$tmp/package/LICENSE" "$UAP_DIR/"
  echo "$UAP_VERSION" > "$UAP_DIR/VERSION"
  rm -rf "$tmp"
fi

# Installs the npm package NAME at VERSION under third_party/DIR (not committed), unless that
# version is there already.
npm_pinned() {
  local name=$1 version=$2 dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/third_party/$3"
  if [ ! -f "$dir/node_modules/$name/package.json" ] ||
     ! grep -q "\"version\": \"$version\"" "$dir/node_modules/$name/package.json"; then
    echo "install-deps: installing $name $version"
    mkdir -p "$dir"
    npm install --silent --no-audit --no-fund --prefix "$dir" "$name@$version" >/dev/null
  fi
}

# The OpenAPI 3.1 document validator: the tests check the HTTP API's document with it.
npm_pinned @seriousme/openapi-schema-validator 2.11.0 openapi-validator
# The accessibility checker the console's browser test injects into each page.
npm_pinned axe-core 4.10.2 axe-core
