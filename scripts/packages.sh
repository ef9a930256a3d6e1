# Debian 12 packages the build, the tests and the demo need. Sourced by
# scripts/test and scripts/demo; installs only what is missing.
QM_PACKAGES="build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl zlib1g-dev libwxgtk3.2-dev
  python3 curl nginx libhttp-parser-dev libxml2-utils
  clang libclang-rt-14-dev
  xvfb xauth openbox xdotool x11-apps imagemagick
  iproute2 util-linux procps coreutils gzip"

qm_install_packages() {
  local missing=""
  for p in $QM_PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  echo "== installing:$missing"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -q || return 1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing || return 1
}
