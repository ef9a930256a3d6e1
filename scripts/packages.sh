# Debian 12 packages the build, the tests and the demo need, every tool the
# tests and their fixtures call among them (xprop from x11-utils, xrandr from
# x11-xserver-utils, xwd from x11-apps, llvm-symbolizer from llvm for the
# sanitizers' stacks). Sourced by scripts/test and scripts/demo; installs
# only what is missing.
QM_PACKAGES="build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl zlib1g-dev libwxgtk3.2-dev
  python3 curl nginx libhttp-parser-dev libxml2-utils
  clang clang-format libclang-rt-14-dev
  xvfb xauth openbox xdotool x11-apps x11-utils x11-xserver-utils imagemagick
  llvm iproute2 util-linux procps coreutils gzip"

qm_install_packages() {
  local missing=""
  for p in $QM_PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  # Installing is the one thing that needs root: a user other than root
  # goes through sudo.
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "== missing packages:$missing"
      echo "   Installing them needs root and this user has no sudo: as root run" \
        "apt-get install$missing, then run this again."
      return 1
    fi
    sudo="sudo"
  fi
  echo "== installing:$missing${sudo:+ (through sudo)}"
  $sudo apt-get update -q || return 1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing || return 1
}
