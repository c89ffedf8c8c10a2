#!/usr/bin/env bash
# Installs everything the project builds, tests and runs with on Debian 12.
# Idempotent and non-interactive: a second run installs nothing and only
# checks. Runs as root, or through sudo when that is available.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${SCRIBOLANT_BUILD_DIR:-$here/build}"

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git ca-certificates curl openssl
  # tests and benchmarks; clang and its libFuzzer runtime for the fuzz
  # targets' own build (tests/fuzz)
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # libraries of the core
  nlohmann-json3-dev libfmt-dev libcpp-httplib-dev libcurl4-openssl-dev libssl-dev
  libargon2-dev libcrypt-dev libsodium-dev libpcre2-dev libicu-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libsndfile1-dev
  liblapacke-dev
  libfftw3-dev libeigen3-dev libtbb-dev libzip-dev libminizip-dev libbrotli-dev brotli
  libpugixml-dev libhowardhinnant-date-dev liblzma-dev libzstd-dev libbz2-dev
  libsystemd-dev libwebkit2gtk-4.1-dev libgtk-3-dev
  # the data-protection key in the user's keyring; a keyring daemon for its tests
  libsecret-1-dev gnome-keyring dbus dbus-bin
  # the window walks' close request (a title bar's close on a screen with no
  # window manager) is a small X client of ours
  libx11-dev
  # tools the tests and fixture scripts call
  jq libxml2-utils poppler-utils zip unzip pcre2-utils espeak-ng sox xvfb xauth imagemagick chromium whois argon2 age procps psmisc time
  # audio files of every kind for the import tests and the decode benchmark
  ffmpeg
  python3 python3-numpy python3-scipy python3-sklearn python3-onnx python3-cryptography
  # voices of real people for the stand-in speaker model's fit and the
  # meeting benchmark: Festival (with the Indian voices' own text support)
  # and Flite; the Italian, Finnish, Catalan and Russian voices stay out
  festival flite festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts
  festvox-czech-dita festvox-czech-krb festvox-czech-machac festvox-czech-ph
  festvox-hi-nsk festvox-mr-nsk festvox-te-nsk festival-hi festival-mr festival-te
  # the language-model source tree's GGUF writer (tiny test models) reads YAML
  python3-yaml
  # names of display adapters for the start-up GPU detection
  pci.ids
  # the font the page build ships for characters of PDF exports that the
  # standard PDF fonts lack
  fonts-dejavu-core
  # private network namespaces for the tests that hold the fixed model port
  iproute2
  # the window walks: WebKitWebDriver drives the real window; a private
  # sound server gives its microphone a test tone; the window engine hears
  # it through GStreamer's PulseAudio source
  webkit2gtk-driver pulseaudio pulseaudio-utils gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  # the sound panel that "Geluidsinstellingen openen" starts on a desktop
  # without a settings program of its own
  pavucontrol
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq -o DPkg::Lock::Timeout=600
  $sudo apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
fi

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "[setup] installing nodejs and npm"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq -o DPkg::Lock::Timeout=600
  $sudo apt-get install -y -qq --no-install-recommends nodejs npm
fi

# ONNX Runtime 1.22.0: Debian has none, the npm package ships the exact build.
# Only the shared library is taken; the package's install scripts never run.
ort_dir="$build_dir/deps/onnxruntime"
if [ ! -f "$ort_dir/libonnxruntime.so.1" ]; then
  echo "[setup] fetching ONNX Runtime 1.22.0"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent --ignore-scripts onnxruntime-node@1.22.0 >/dev/null)
  tar -xzf "$tmp"/onnxruntime-node-1.22.0.tgz -C "$tmp" package/bin/napi-v6/linux/x64
  mkdir -p "$ort_dir"
  lib="$(ls "$tmp"/package/bin/napi-v6/linux/x64/libonnxruntime.so.1* | head -n 1)"
  cp "$lib" "$ort_dir/libonnxruntime.so.1.part"
  mv "$ort_dir/libonnxruntime.so.1.part" "$ort_dir/libonnxruntime.so.1"
fi

# The real child programs, built from their pinned npm source packages
# (checked against the published integrity; npm pack runs no install
# scripts). Skipped when this pinned set is already built.
bash "$here/scripts/build_engines.sh" "$build_dir/deps/engines"

# The page's packages, once the page project has its lockfile.
if [ -f "$here/ui/package-lock.json" ]; then
  stamp="$here/ui/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/ui/package-lock.json" "$stamp"; then
    echo "[setup] npm ci in ui/"
    (cd "$here/ui" && npm ci --no-audit --no-fund)
    cp "$here/ui/package-lock.json" "$stamp"
  fi
fi

mkdir -p "$build_dir"
touch "$build_dir/.setup-done"
echo "[setup] ready"
