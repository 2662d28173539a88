// The default variables of the platform's defaults file, as a user describes
// them for --defaults: a text file with one variable per line under
// [StdDefaults] and [MfgDefaults], or the same in JSON.
//
//   [StdDefaults]
//   Timeout       global   NV|BS|RT  u16:5
//   Lang          global   NV|BS|RT  string:eng
//   Setup         setup    NV|BS|RT  file:setup.bin
//   [MfgDefaults]
//   Timeout       global   NV|BS|RT  u16:0
//
//   {"StdDefaults": [{"name": "Timeout", "guid": "global", "attrs": "NV|BS|RT", "u16": 5}],
//    "MfgDefaults": [...]}
//
// Values: hex:00ff.., string:TEXT (ASCII, NUL-terminated), ucs2:TEXT
// (UCS-2, NUL-terminated), u8/u16/u32/u64:N, u16list:N,N,..., file:PATH
// (relative to the defaults file), fill:SIZE:BYTE.
#pragma once

#include <string>
#include <vector>

#include "sim/peers/defaults_file.h"

namespace smmvar {

struct DefaultSet {
  std::vector<sim::DefaultVariable> Std;
  std::vector<sim::DefaultVariable> Mfg;
};

// false with error (naming the line or entry) when the file cannot be used.
bool LoadDefaultSet(const std::string& path, DefaultSet* defaults, std::string* error);
// The same from text already read; baseDir resolves file: values.
bool ParseDefaultsText(const std::string& text, const std::string& baseDir, DefaultSet* defaults, std::string* error);
bool ParseDefaultsJson(const std::string& text, const std::string& baseDir, DefaultSet* defaults, std::string* error);
// The defaults file's bytes for the firmware volume.
bool BuildDefaultsFileBytes(const DefaultSet& defaults, std::vector<std::uint8_t>* bytes, std::string* error);

}  // namespace smmvar
