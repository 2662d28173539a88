# Sourced by the project's scripts: installs the Debian packages the build
# needs, once, and stays quiet when everything is present.
# libclang-rt-14-dev holds clang's libFuzzer and sanitizer runtimes (a
# recommendation of clang only, so not pulled in without recommends).
# libcapstone-dev: the disassembler of the outside-access recorder, which only
# the attack tests link.
# The firmware image (firmware/): lld for lld-link, llvm for llvm-ar, llvm-nm
# and llvm-objdump, and the MinGW-w64 C++ compiler for the header-only part of
# its C++ library (clang compiles; nothing of MinGW-w64 is linked).
# libssl-dev: libcrypto for the simulator's signature service. openssl and
# efitools make the test keys, signature lists and .auth files at test time;
# xxd turns their hex output into bytes.
# The certificate and signature-list tests also read real key material:
# ca-certificates, and the VM firmware package whose variable stores hold the
# Microsoft KEK and db (its name is looked up, see smmvar_firmware_package).
# qemu-system-x86 and mtools: the boots of the q35 board (scripts/qemu, and the
# few of them in ./test) and the FAT disk that carries the shell's script.
# The tool alone (./smmvar on a fresh machine) needs the compiler, the build
# tools and the libraries it links: the simulator's libcrypto, CLI11, the
# JSON library, and libfuse3 (found through pkg-config) for its mount.
# Everything else is for ./test and the scripts: efibootmgr, efivar and
# mokutil are the OS tools the mount's tests run against it.
smmvar_tool_packages=(cmake ninja-build g++ libssl-dev libcli11-dev nlohmann-json3-dev
                      pkg-config libfuse3-dev fuse3)
smmvar_packages=("${smmvar_tool_packages[@]}" libcapstone-dev clang libclang-rt-14-dev libgtest-dev libgmock-dev
                 libbenchmark-dev valgrind python3 lld llvm g++-mingw-w64-x86-64-win32 openssl efitools xxd
                 ca-certificates qemu-system-x86 mtools efibootmgr efivar mokutil)

# Only scripts/qemu linux boots a Linux guest: Debian's kernel, busybox-static
# and the guest tools (with their libraries), dosfstools for its ESP, gcc and
# the C library's static archive for the guest's timing helper.
smmvar_guest_packages=(linux-image-amd64 busybox-static efibootmgr efivar mokutil dosfstools gcc libc6-dev)

# Only scripts/bench --plot draws pictures: gnuplot stays out of ./test.
smmvar_bench_packages=(gnuplot-nox)

# The x86-64 VM firmware package: the four-letter name among those starting "ovm".
smmvar_firmware_package() {
  apt-cache pkgnames ovm 2>/dev/null | grep -xE '[a-z]{4}' | head -1
}

# Installs those of the given packages that are missing.
smmvar_install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq >/dev/null
  echo "installing: ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Only what the tool needs (./smmvar).
smmvar_ensure_tool_deps() { smmvar_install_missing "${smmvar_tool_packages[@]}"; }

smmvar_ensure_deps() {
  local missing=()
  local p
  for p in "${smmvar_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  # The VM firmware package is wanted while its variable stores are not on
  # the machine; its name is looked up once the package lists are fresh (a
  # new machine has none).
  local want_firmware=0
  compgen -G '/usr/share/*/*_VARS*.ms.fd' >/dev/null || want_firmware=1
  [ ${#missing[@]} -eq 0 ] && [ "$want_firmware" -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq >/dev/null
  if [ "$want_firmware" -eq 1 ]; then
    local firmware
    firmware=$(smmvar_firmware_package)
    [ -n "$firmware" ] && missing+=("$firmware")
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

smmvar_ensure_bench_deps() { smmvar_install_missing "${smmvar_bench_packages[@]}"; }

smmvar_ensure_guest_deps() { smmvar_install_missing "${smmvar_guest_packages[@]}"; }
