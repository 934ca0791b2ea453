#!/usr/bin/env bash
# Installs, once, every Debian package the build, the tests and the program need.
# Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git python3
  clang libclang-rt-14-dev
  # general libraries
  libexpected-dev libfmt-dev libspdlog-dev nlohmann-json3-dev
  libpcre2-dev libutf8proc-dev libyaml-cpp-dev
  libblis-pthread-dev libopenblas-dev
  # model-hub client: HTTP, checksums, stand-in servers in tests
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev curl
  # update signatures (Ed25519, minisign format)
  libsodium-dev zlib1g-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the interface's tests drive a real browser
  chromium
  # golden outputs of the template engine's tests are regenerated with this
  python3-jinja2
  # desktop window, web view, embedded assets, headless window tests
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  xvfb xauth imagemagick
)

# The interface is built with node and npm. A machine that already has a node
# of its own (not Debian's package) keeps it; otherwise take Debian's.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
