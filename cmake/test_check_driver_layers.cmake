# Runs a layer check over small trees, one per case, and compares its
# verdict with the expected one: the driver's cases against
# check_driver_layers.cmake, the simulator's against check_sim_layers.cmake.
# Run as
#   cmake -DCHECKER=<check_driver_layers.cmake> -DFIXTURES=driver -DWORK_DIR=<dir> -P test_check_driver_layers.cmake
#   cmake -DCHECKER=<check_sim_layers.cmake> -DFIXTURES=sim -DWORK_DIR=<dir> -P test_check_driver_layers.cmake
# Each case: a name, "pass" or the text the refusal must contain, then pairs
# of file path and content.
cmake_minimum_required(VERSION 3.20)

set(FAILURES "")
set(CASES 0)

function(check_case name expect)
  set(root ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  set(files ${ARGN})
  list(LENGTH files n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET files ${i} path)
    list(GET files ${j} content)
    file(WRITE ${root}/${path} "${content}\n")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -P ${CHECKER}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # The refusal is wrapped at word boundaries; compare with spaces folded.
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${out} ${err}")
  if(expect STREQUAL "pass")
    if(NOT rc EQUAL 0)
      set(FAILURES "${FAILURES}\n${name}: expected the tree to pass, the check refused it:${said}" PARENT_SCOPE)
    endif()
  else()
    string(FIND "${said}" "${expect}" at)
    if(rc EQUAL 0)
      set(FAILURES "${FAILURES}\n${name}: expected a refusal naming \"${expect}\", the check passed" PARENT_SCOPE)
    elseif(at EQUAL -1)
      set(FAILURES "${FAILURES}\n${name}: expected a refusal naming \"${expect}\", got:${said}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

if(NOT FIXTURES)
  set(FIXTURES driver)
endif()

# Down the layers, inside one folder, across folders of one layer one way, an
# upward include that is only a comment, and standard headers.
if(FIXTURES STREQUAL "driver")
check_case(clean_tree pass
  "uefi/base.h" "#pragma once"
  "core/env.h" "#pragma once\n#include \"uefi/base.h\""
  "store/record.h" "#pragma once\n#include \"core/env.h\"\n#include <cstdint>"
  "store/record.cpp" "#include \"store/record.h\"\n// #include \"startup/entry.h\" once wired here"
  "board/hooks.h" "#pragma once\n#include \"policy/rules.h\""
  "policy/rules.h" "#pragma once\n#include \"store/record.h\""
  "startup/entry.cpp" "#include \"board/hooks.h\"\n#include \"smi/handler.h\""
  "smi/handler.h" "#pragma once\n#include \"entries/set.h\""
  "entries/set.h" "#pragma once\n#include \"services/core.h\""
  "services/core.h" "#pragma once\n#include \"flash/area.h\"\n#include \"auth/verify.h\""
  "flash/area.h" "#pragma once\n#include \"store/record.h\"\n#include \"asn1/der.h\""
  "auth/verify.h" "#pragma once\n#include \"asn1/der.h\""
  "asn1/der.h" "#pragma once\n#include \"uefi/base.h\"")

check_case(upward_include "include \"entries/set.h\" points up (services/ is layer 4, entries/ is layer 6)"
  "entries/set.h" "#pragma once"
  "services/core.cpp" "#include \"entries/set.h\"")

check_case(upward_include_in_a_header "include \"flash/area.h\" points up (store/ is layer 2, flash/ is layer 3)"
  "flash/area.h" "#pragma once"
  "store/writer.h" "#pragma once\n  #  include \"flash/area.h\"")

# A header and its source are one module: each source including the other's
# header is a circle even though no header includes a header.
check_case(two_modules_include_each_other
  "store/index.cpp includes store/table.h: the includes go round in a circle (store/index -> store/table -> store/index)"
  "store/index.h" "#pragma once"
  "store/index.cpp" "#include \"store/index.h\"\n#include \"store/table.h\""
  "store/table.h" "#pragma once"
  "store/table.cpp" "#include \"store/table.h\"\n#include \"store/index.h\"")

check_case(three_modules_in_a_circle "(flash/a -> flash/b -> flash/c -> flash/a)"
  "flash/a.h" "#pragma once"
  "flash/a.cpp" "#include \"flash/b.h\""
  "flash/b.h" "#pragma once"
  "flash/b.cpp" "#include \"flash/c.h\""
  "flash/c.h" "#pragma once"
  "flash/c.cpp" "#include \"flash/a.h\""
  "flash/d.cpp" "#include \"flash/a.h\"")

# No module circle, but board/ and policy/ (one layer) reach each other.
check_case(sibling_folders_include_each_other "board/ and policy/ share a layer and include each other"
  "board/hooks.h" "#pragma once\n#include \"policy/rules.h\""
  "policy/rules.h" "#pragma once"
  "policy/lock.h" "#pragma once\n#include \"board/settings.h\""
  "board/settings.h" "#pragma once")

check_case(folder_without_layer "folder platform/ has no layer"
  "platform/board.h" "#pragma once")

check_case(include_without_folder "include \"table.h\" names no folder"
  "store/table.h" "#pragma once"
  "store/index.cpp" "#include \"table.h\"")

check_case(include_outside_the_driver "include \"sim/platform.h\" is outside the driver's layers"
  "smi/handler.cpp" "#include \"sim/platform.h\"")

check_case(file_outside_any_folder "entry.cpp: a driver file lives in a folder of its layer"
  "entry.cpp" "#include \"uefi/base.h\""
  "uefi/base.h" "#pragma once")
endif()

# The simulator's rooms: includes carry the sim/ prefix, the Platform sits at
# the top, and the driver's headers may be included from any room.
if(FIXTURES STREQUAL "sim")
check_case(sim_clean_tree pass
  "platform.h" "#pragma once\n#include \"sim/peers/chip.h\"\n#include \"sim/boot_time/half.h\""
  "platform.cpp" "#include \"sim/platform.h\"\n#include \"sim/machine/check.h\""
  "peers/chip.h" "#pragma once\n#include \"sim/boot_time/client.h\"\n#include \"uefi/base.h\""
  "boot_time/client.h" "#pragma once\n#include \"sim/core/smm.h\""
  "boot_time/half.h" "#pragma once\n#include \"sim/flash/builder.h\""
  "core/smm.h" "#pragma once\n#include \"sim/machine/memory.h\"\n#include \"sim/flash/part.h\""
  "flash/part.h" "#pragma once\n#include \"sim/machine/memory.h\""
  "flash/builder.h" "#pragma once\n#include \"store/variable_store.h\""
  "recorder/watch.h" "#pragma once\n#include \"sim/machine/check.h\""
  "machine/memory.h" "#pragma once\n#include \"sim/machine/check.h\"\n#include <vector>"
  "machine/check.h" "#pragma once")

check_case(sim_room_includes_the_platform
  "include \"sim/platform.h\" points up (boot_time/ is layer 4, sim/ is layer 6)"
  "platform.h" "#pragma once\n#include \"sim/boot_time/client.h\""
  "boot_time/client.h" "#pragma once\n#include \"sim/platform.h\"")

check_case(sim_platform_and_a_peer_include_each_other
  "(platform -> peers/board -> platform)"
  "platform.h" "#pragma once\n#include \"sim/peers/board.h\""
  "peers/board.h" "#pragma once"
  "peers/board.cpp" "#include \"sim/peers/board.h\"\n#include \"sim/platform.h\"")

check_case(sim_rooms_of_one_layer_include_each_other "flash/ and core/ share a layer and include each other"
  "core/smm.h" "#pragma once\n#include \"sim/flash/part.h\""
  "flash/part.h" "#pragma once"
  "flash/service.h" "#pragma once\n#include \"sim/core/table.h\""
  "core/table.h" "#pragma once")

check_case(sim_include_of_the_tests "include \"support/seeded_rng.h\" is outside the simulator's layers"
  "machine/memory.cpp" "#include \"support/seeded_rng.h\"")

check_case(sim_include_without_prefix "include \"memory.h\" names no folder"
  "machine/memory.h" "#pragma once"
  "machine/memory.cpp" "#include \"memory.h\"")

check_case(sim_room_without_layer "folder tools/ has no layer"
  "tools/peek.h" "#pragma once")
endif()

if(FAILURES)
  message(FATAL_ERROR "The layer check judged fixture trees wrongly:${FAILURES}")
endif()
message(STATUS "The layer check judged every fixture tree as expected")
