#pragma once
// Constants that the plug-in, the device model and the applications share.
// Every side must agree on these values: change one only together with
// every reader.

#include <cstdint>

// ---------------------------------------------------------------------------
// Model identifiers ('muid' of a unit). The device model picks its model
// class by these strings and the applications declare the ones they want.
inline constexpr char kZelnarModelUID_MarivaneIO2[] = "ZelnarThunderboltDevice:MarivaneIO2";
inline constexpr char kZelnarModelUID_Pravena10[] = "ZelnarThunderboltDevice:Pravena10";
inline constexpr char kZelnarModelUID_Pravena20[] = "ZelnarThunderboltDevice:Pravena20";
inline constexpr char kZelnarModelUID_Pravena30[] = "ZelnarThunderboltDevice:Pravena30";

// ---------------------------------------------------------------------------
// Bundle identifiers. The applications launch each other by these, and the
// plug-in tells the control application's client apart by its identifier.
inline constexpr char kZelnarControlAppBundleID[] = "com.marivane.MarivaneControl";
inline constexpr char kZelnarHelperBundleID[] = "com.marivane.MarivaneHelper";
inline constexpr char kZelnarFirmwareUpdaterBundleID[] = "com.marivane.MarivaneIOZeVAFirmwareUpdater";
// The maker's other control application: what the plug-in names as the
// configuration application when no unit names one.
inline constexpr char kZelnarOtherControlAppBundleID[] = "com.marivane.PravenaControl";

// The plug-in bundle itself.
inline constexpr char kZelnarPlugInBundleID[] = "com.zelnar.driver.MarivaneIO2T";
inline constexpr char kZelnarPlugInBundleDirectoryName[] = "ZelnarMarivaneIO2T.driver";
inline constexpr char kZelnarPlugInExecutableName[] = "ZelnarMarivaneIO2T";
// Factory UUID of the bundle (CFPlugInFactories) and its exported function.
inline constexpr char kZelnarPlugInFactoryUUID[] = "C2F68AE0-444F-48D9-9D48-7CF8D84E0E99";
inline constexpr char kZelnarPlugInFactoryFunctionName[] = "ZelnarAudioPlugInInterface_Create";

// The maker's name as the plug-in answers it ('lmak').
inline constexpr char kZelnarManufacturerName[] = "Marivane";

// Information keys of the plug-in bundle (Contents/Info.plist).
inline constexpr char kZelnarInfoKeySampleDepth[] = "Kesto2TSampleDepth";
inline constexpr char kZelnarInfoKeySingleSafety[] = "Kesto2TSingleSafety";
inline constexpr char kZelnarInfoKeyMultiSafety[] = "Kesto2TMultiSafety";
inline constexpr char kZelnarInfoKeyDebugFakeBoards[] = "Kesto2TDebugFakeBoards";
inline constexpr char kZelnarInfoKeySafetyInput[] = "Input";
inline constexpr char kZelnarInfoKeySafetyOutput[] = "Output";

// ---------------------------------------------------------------------------
// Unit removal: writing exactly this 32-bit value to the unit-offline
// property ('Afln') of an offline unit removes that unit from the audio
// system. Any other value written there is ignored. ('Adel' as characters.)
inline constexpr std::uint32_t kZelnarUnitRemovalGuardValue = 0x4164656Cu;

// ---------------------------------------------------------------------------
// USB identities. The maker's vendor ID comes from the build
// (MARIVANE_USB_VENDOR_ID in cmake/Marivane.cmake): a placeholder until the
// maker's own ID is given there.
#ifndef MARIVANE_USB_VENDOR_ID
#error "MARIVANE_USB_VENDOR_ID is defined by the build (cmake/Marivane.cmake)"
#endif
inline constexpr std::uint16_t kZelnarUSBVendorID = MARIVANE_USB_VENDOR_ID;
// The remote-control unit.
inline constexpr std::uint16_t kZelnarRemoteProductID = 0x0023;
// The option card: in its USB mode, and in its HID bootloader mode (at the
// same USB location).
inline constexpr std::uint16_t kZelnarOptionCardUSBProductID = 0x0021;
inline constexpr std::uint16_t kZelnarOptionCardHIDProductID = 0x0022;

// ---------------------------------------------------------------------------
// Module-type names and version-catalogue keys are added here when the
// unit and the firmware updater need them.
