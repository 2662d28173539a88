# Sourced by the project's scripts: installs the Debian packages the build
# needs, once, and stays quiet when everything is present.
# libclang-rt-14-dev holds clang's libFuzzer and sanitizer runtimes (a
# recommendation of clang only, so not pulled in without recommends).
# libcapstone-dev: the disassembler the simulator's outside-access recorder uses.
# The firmware image (firmware/): lld for lld-link, llvm for llvm-ar, llvm-nm
# and llvm-objdump, and the MinGW-w64 C++ compiler for the header-only part of
# its C++ library (clang compiles; nothing of MinGW-w64 is linked).
smmvar_packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libssl-dev libbenchmark-dev
                 libcli11-dev nlohmann-json3-dev valgrind python3 libcapstone-dev
                 lld llvm g++-mingw-w64-x86-64-win32)

smmvar_ensure_deps() {
  local missing=()
  local p
  for p in "${smmvar_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}" >&2
  $sudo apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
