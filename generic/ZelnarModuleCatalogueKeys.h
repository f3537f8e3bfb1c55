#pragma once
// Keys of the firmware version catalogue "Kesto2TUpdateVersionInfo.plist",
// which the plug-in and the firmware updater both ship and read, and the
// table of I/O module keys under "IOModules". Both readers use this one
// table, so a module kind always finds the same catalogue entry.

#include <cstdint>

inline constexpr char kZelnarCatalogueResourceName[] = "Kesto2TUpdateVersionInfo";
inline constexpr char kZelnarCatalogueResourceType[] = "plist";
inline constexpr char kZelnarCatalogueFileName[] = "Kesto2TUpdateVersionInfo.plist";

// Top level.
inline constexpr char kZelnarCatalogueKeyMain[] = "Main";
inline constexpr char kZelnarCatalogueKeyOption[] = "Option";
inline constexpr char kZelnarCatalogueKeyIOModules[] = "IOModules";
// Parts of "Main" and of an option card.
inline constexpr char kZelnarCatalogueKeyPSoC[] = "PSoC";
inline constexpr char kZelnarCatalogueKeyFPGA[] = "FPGA";
inline constexpr char kZelnarCatalogueKeyResource[] = "Resource";
// The option card of type 1.
inline constexpr char kZelnarCatalogueKeyOptionCardType1[] = "ProToolsHD";
// An entry.
inline constexpr char kZelnarCatalogueKeyVersion[] = "version";
inline constexpr char kZelnarCatalogueKeyMajor[] = "major";
inline constexpr char kZelnarCatalogueKeyMinor[] = "minor";
inline constexpr char kZelnarCatalogueKeyBuild[] = "build";
inline constexpr char kZelnarCatalogueKeyFileName[] = "filename";
inline constexpr char kZelnarCatalogueKeyForce[] = "force";

// The key of a module type under "IOModules": the model code of its module
// family. Types 1 and 2 share one family, as do 9 and 10; an empty slot (0),
// the preamplifier module (5, which has no firmware of its own) and unknown
// types have the empty key and never find an entry.
inline const char* ZelnarModuleCatalogueKey(std::uint32_t moduleType) {
  switch (moduleType) {
    case 1:
    case 2:
      return "AD8";
    case 3:
      return "A16I";
    case 4:
      return "A16O";
    case 6:
      return "A16";
    case 7:
      return "A2D";
    case 8:
      return "ZA16";
    case 9:
    case 10:
      return "ZAD8";
    case 11:
      return "ZA2D";
    default:
      return "";
  }
}

// The label of a module type (1 to 11), as the plug-in's stored settings and
// the updater's version display name it; nothing for any other value.
inline const char* ZelnarModuleTypeName(std::uint32_t moduleType) {
  static constexpr const char* kNames[12] = {
      nullptr,
      "Analog8AES8",
      "Analog8Optical8",
      "Analog16InOptical16Out",
      "Optical16InAnalog16Out",
      "MicPre8",
      "Analog16",
      "Analog2AES2Optical8",
      "ZeVAAnalog16",
      "ZeVAAnalog8AES8",
      "ZeVAAnalog8Optical8",
      "ZeVAAnalog2AES2Optical8",
  };
  return moduleType >= 1 && moduleType <= 11 ? kNames[moduleType] : nullptr;
}
