# Sourced by the tools: installs the Debian packages that building and
# testing need, and only those that are missing.

vsl_packages=(
  g++ cmake ninja-build pkg-config
  libssl-dev zlib1g-dev libmsgpack-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format-14
  python3 python3-pytest python3-cryptography
  microsocks
  mutt s-nail tmux
  groff-base mandoc systemd logrotate lintian dpkg-dev
)

vsl_ensure_packages() {
  local missing=() pkg
  for pkg in "${vsl_packages[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null |
        grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  echo "Installing missing packages: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
      sudo=(sudo -n)
    else
      echo "These packages are missing and installing them needs root:" >&2
      echo "  apt-get install ${missing[*]}" >&2
      return 1
    fi
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q </dev/null
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
}
