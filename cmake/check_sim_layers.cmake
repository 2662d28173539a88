# Fails when an include of the simulated platform (sim/) points up the order
# of its rooms, or when includes go round in a circle. Run as
#   cmake -DSOURCE_DIR=<sim> [-DSTAMP=<file>] -P check_sim_layers.cmake
#
# Each room of sim/ is one layer (higher numbers build on lower ones):
#   6 sim/ itself   the Platform, which assembles one machine of all the rooms
#   5 peers/        the board's other drivers and devices: the configuration
#                   chip, setup browser and items, signature service, flash
#                   update, buffer validation, firmware volumes, defaults file,
#                   Secure Boot's board side
#   4 boot_time/    the boot-time half and the communication-buffer clients
#   3 core/ flash/  the SMM core, boot and DXE services, SMM Base2/Access2,
#                   status codes, the HOB list; the NOR part, its device
#                   service, the image builders
#   2 recorder/     the outside-access recorder (the attack tests' instrument)
#   1 machine/      memory, ports, CMOS, snapshots, the platform's own checks
# A room reaches a higher one only through what it is handed (the current
# machine, a callback); the driver's headers (the layouts its peers share) may
# be included from every room. The rules are those of the driver's check
# (layer_rules.cmake).
cmake_minimum_required(VERSION 3.20)

set(LAYER_peers 5)
set(LAYER_boot_time 4)
set(LAYER_core 3)
set(LAYER_flash 3)
set(LAYER_recorder 2)
set(LAYER_machine 1)
set(ROOT_NAME sim)
set(ROOT_LAYER 6)

set(TREE simulator)
set(TABLE_FILE cmake/check_sim_layers.cmake)
set(LAYER_ORDER_VIOLATED "Simulator room order violated")
set(INCLUDE_PREFIX "sim/")
# The driver's folders.
set(OUTSIDE_FOLDERS startup smi entries board secureboot policy services auth flash store asn1 core uefi runtime)

include(${CMAKE_CURRENT_LIST_DIR}/layer_rules.cmake)
