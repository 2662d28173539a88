# Fails when a driver include points up the layer order, or when includes
# go round in a circle. Run as
#   cmake -DSOURCE_DIR=<src> [-DSTAMP=<file>] -P check_driver_layers.cmake
#
# Each folder of the driver is one layer (higher numbers wire lower ones):
#   8 startup/                        the driver entry and the start-up steps
#   7 smi/                            the communication-buffer handlers
#   6 entries/                        the request entries, their hooks, copy-back
#   5 board/ secureboot/ policy/      the rules a request meets on its way
#   4 services/                       the services core
#   3 auth/ flash/                    verification; flash access, reclaim, defaults
#   2 store/ asn1/                    the record format and lookups; DER and X.509
#   1 core/ uefi/ runtime/            SMM environment services; UEFI and PI types
# The rules (layer_rules.cmake, shared with the simulator's check):
#   - a file includes only its own folder and folders of lower layers;
#   - folders that share a layer may include each other in one direction
#     only (no circle among them);
#   - no circle of modules anywhere (a header and its source are one module:
#     a.cpp including b.h while b.cpp includes a.h is a circle);
#   - every folder of the driver has a layer, and every quoted include names
#     its folder ("folder/file.h").
cmake_minimum_required(VERSION 3.20)

set(LAYER_startup 8)
set(LAYER_smi 7)
set(LAYER_entries 6)
set(LAYER_board 5)
set(LAYER_secureboot 5)
set(LAYER_policy 5)
set(LAYER_services 4)
set(LAYER_auth 3)
set(LAYER_flash 3)
set(LAYER_store 2)
set(LAYER_asn1 2)
set(LAYER_core 1)
set(LAYER_uefi 1)
set(LAYER_runtime 1)

set(TREE driver)
set(TABLE_FILE cmake/check_driver_layers.cmake)
set(LAYER_ORDER_VIOLATED "Driver layer order violated")
set(INCLUDE_PREFIX "")

include(${CMAKE_CURRENT_LIST_DIR}/layer_rules.cmake)
