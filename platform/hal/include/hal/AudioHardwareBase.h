/*
 * Defines the vocabulary that both sides of the audio server interface compile against: integer
 * IDs, four-character codes and plain records, with no code beyond one size check. A request names
 * an object by ID and a property by address, and the value travels as raw bytes laid out like one
 * of the records below. Record layouts and code values are therefore a contract, and a change to
 * either must reach both sides together. The ID, class, selector, scope and element types are all
 * the same UInt32, so the compiler will not notice when one is passed in place of another.
 */
#pragma once
// Types, property addresses, classes, selectors and status codes of the
// audio server, under the platform's public names. Shared by the server,
// its plug-ins and its clients.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "cf/CoreFoundation.h"

using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;
using AudioDeviceID = AudioObjectID;
using AudioStreamID = AudioObjectID;
using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;

// Names one property of an object. The three fields are 4 bytes each, 12 in all with no padding.
// Because they share one integer type, a brace initializer with the values in the wrong order
// still compiles, so keep to selector, scope, element.
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// Status codes.
inline constexpr OSStatus kAudioHardwareNoError = 0;
// Error codes are four ASCII characters packed into 32 bits. ASCII stays below 0x80, so the sign
// bit is never set and the cast to the signed OSStatus gives a positive number. Test for failure
// with a comparison against kAudioHardwareNoError, not with a check for negative values.
inline constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(FourCC("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(FourCC("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(FourCC("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(FourCC("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(FourCC("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(FourCC("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(FourCC("!dev"));
inline constexpr OSStatus kAudioHardwareBadStreamError = static_cast<OSStatus>(FourCC("!str"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(FourCC("unop"));
inline constexpr OSStatus kAudioHardwareNotReadyError = static_cast<OSStatus>(FourCC("nrdy"));
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = static_cast<OSStatus>(FourCC("!dat"));
inline constexpr OSStatus kAudioDevicePermissionsError = static_cast<OSStatus>(FourCC("!hog"));

// Well-known objects, scopes and elements.
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
// Shares the value 1 with the plug-in object below. Which of the two an ID of 1 means depends on
// whether the call is made to the server or to a plug-in, so the number alone cannot tell them
// apart.
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr AudioObjectID kAudioObjectPlugInObject = 1;  // a plug-in's own ID for itself
// Scopes are codes, not bits, so they cannot be combined with a bitwise or. One address names one
// scope, or the wildcard.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = FourCC("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = FourCC("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = FourCC("outp");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopePlayThrough = FourCC("ptru");
// Has the same value as the selector wildcard, since both are the code of four asterisks. Only the
// field it sits in tells which part of the address is left open.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = FourCC("****");
// Two names for element 0, so they are interchangeable in comparisons but cannot both be case
// labels in one switch.
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMaster = 0;
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
// Elements are plain numbers rather than codes, and 0 already means the main element, so the
// wildcard is the largest 32-bit value instead.
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFF;
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = FourCC("****");
// The device scope names are aliases of the object scopes, so an address built with either name
// compares equal.
inline constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeInput = kAudioObjectPropertyScopeInput;
inline constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeOutput = kAudioObjectPropertyScopeOutput;

// Classes.
inline constexpr AudioClassID kAudioObjectClassID = FourCC("aobj");
// Class IDs live in a number space of their own. A class code is compared with the values of the
// class properties below, never with a selector, so a code may look much like one used elsewhere:
// clck is a clock source control, while clok and clkd are device selectors.
inline constexpr AudioClassID kAudioSystemObjectClassID = FourCC("asys");
inline constexpr AudioClassID kAudioPlugInClassID = FourCC("aplg");
inline constexpr AudioClassID kAudioDeviceClassID = FourCC("adev");
inline constexpr AudioClassID kAudioAggregateDeviceClassID = FourCC("aagg");
inline constexpr AudioClassID kAudioStreamClassID = FourCC("astr");
inline constexpr AudioClassID kAudioControlClassID = FourCC("actl");
inline constexpr AudioClassID kAudioSliderControlClassID = FourCC("sldr");
inline constexpr AudioClassID kAudioLevelControlClassID = FourCC("levl");
inline constexpr AudioClassID kAudioVolumeControlClassID = FourCC("vlme");
inline constexpr AudioClassID kAudioBooleanControlClassID = FourCC("togl");
inline constexpr AudioClassID kAudioMuteControlClassID = FourCC("mute");
inline constexpr AudioClassID kAudioSoloControlClassID = FourCC("solo");
inline constexpr AudioClassID kAudioPhantomPowerControlClassID = FourCC("phan");
inline constexpr AudioClassID kAudioPhaseInvertControlClassID = FourCC("phsi");
inline constexpr AudioClassID kAudioSelectorControlClassID = FourCC("slct");
inline constexpr AudioClassID kAudioClockSourceControlClassID = FourCC("clck");
inline constexpr AudioClassID kAudioDataSourceControlClassID = FourCC("dsrc");
inline constexpr AudioClassID kAudioStereoPanControlClassID = FourCC("span");

// Object properties.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = FourCC("bcls");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = FourCC("clas");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = FourCC("stdv");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = FourCC("lnam");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyModelName = FourCC("lmod");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = FourCC("lmak");
// The three element name codes differ by a single letter: lchn for the name, lccn for the category
// and lcnn for the number. Use the constants, since a mistyped code is still a valid integer.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyElementName = FourCC("lchn");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyElementCategoryName = FourCC("lccn");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyElementNumberName = FourCC("lcnn");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = FourCC("ownd");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyIdentify = FourCC("iden");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySerialNumber = FourCC("snum");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyFirmwareVersion = FourCC("fwvn");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyCustomPropertyInfoList = FourCC("cust");

// System object properties.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = FourCC("dev#");
// The trailing space is part of the code, which must have four characters. The same holds for the
// device UID and the stream's physical format further down.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = FourCC("dIn ");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = FourCC("dOut");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultSystemOutputDevice = FourCC("sOut");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyPlugInList = FourCC("plg#");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslateUIDToDevice = FourCC("uidd");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslateBundleIDToPlugIn = FourCC("bidp");

// Plug-in properties.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyBundleID = FourCC("piid");
// Same code as kAudioHardwarePropertyDevices, and the UID translation below likewise equals the
// system object's. A selector has meaning only together with the class of the object asked, so a
// handler must settle the object first. One switch cannot list both names, because duplicate case
// labels do not compile.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = FourCC("dev#");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice = FourCC("uidd");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyBoxList = FourCC("box#");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyClockDeviceList = FourCC("clk#");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyResourceBundle = FourCC("rsrc");

// Device properties.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyConfigurationApplication = FourCC("capp");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = FourCC("uid ");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = FourCC("muid");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = FourCC("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = FourCC("akin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDomain = FourCC("clkd");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = FourCC("livn");
// The codes goin and gone are easy to confuse. On the platform the first concerns IO in the asking
// process, the second IO in any process.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = FourCC("goin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunningSomewhere = FourCC("gone");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = FourCC("dflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = FourCC("sflt");
// Equals kAudioStreamPropertyLatency, so the object ID decides whether a request is for the
// device's latency or for that of one stream.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = FourCC("ltnc");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = FourCC("stm#");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = FourCC("ctrl");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = FourCC("saft");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = FourCC("nsrt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = FourCC("nsr#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIcon = FourCC("icon");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = FourCC("hidn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo = FourCC("dch2");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelLayout = FourCC("srnd");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod = FourCC("ring");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockAlgorithm = FourCC("clok");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockIsStable = FourCC("cstb");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = FourCC("fsiz");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSizeRange = FourCC("fsz#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = FourCC("slay");
// Equals kAudioStreamPropertyVirtualFormat. The same request sent to a device or to a stream
// carries the same selector, and only the object differs.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamFormat = FourCC("sfmt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockSource = FourCC("csrc");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockSources = FourCC("csc#");
// On the platform the value of this property is an AudioValueTranslation: the caller points the
// input at a source ID and the output at room for a string reference.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockSourceNameForIDCFString = FourCC("lcsn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyHogMode = FourCC("oink");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStereoPanChannels = FourCC("spn#");

// Stream properties.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyIsActive = FourCC("sact");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = FourCC("sdir");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = FourCC("term");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = FourCC("schn");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = FourCC("ltnc");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = FourCC("sfmt");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats = FourCC("sfma");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = FourCC("pft ");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats = FourCC("pfta");

// Control properties.
inline constexpr AudioObjectPropertySelector kAudioControlPropertyScope = FourCC("cscp");
inline constexpr AudioObjectPropertySelector kAudioControlPropertyElement = FourCC("celm");
// Level values come in two forms, with lcsv for the scalar and lcdv for decibels. The two
// conversion selectors below, lcsd and lcds, differ only in the order of their last letters, which
// gives the direction: scalar to decibels, then decibels to scalar.
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyScalarValue = FourCC("lcsv");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelValue = FourCC("lcdv");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelRange = FourCC("lcdr");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertScalarToDecibels = FourCC("lcsd");
inline constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertDecibelsToScalar = FourCC("lcds");
inline constexpr AudioObjectPropertySelector kAudioBooleanControlPropertyValue = FourCC("bcvl");
inline constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyCurrentItem = FourCC("scci");
inline constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyAvailableItems = FourCC("scai");
inline constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyItemName = FourCC("scin");
inline constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyItemKind = FourCC("clkk");

// Transport types.
inline constexpr UInt32 kAudioDeviceTransportTypeThunderbolt = FourCC("thun");

// Stream format: 40 bytes.
struct AudioStreamBasicDescription {
  // The 8-byte rate comes first, followed by eight 4-byte fields, so the record is 8 + 32 = 40
  // bytes without hidden padding. A field that is moved or resized changes what the other side
  // reads.
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  // For interleaved data this covers all channels: two channels of 32-bit float give 8 bytes. With
  // the non-interleaved flag set it covers one channel, so the same audio gives 4.
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
// Stops the build if a type or packing change alters the size, as these records are passed as raw
// bytes with an explicit length.
static_assert(sizeof(AudioStreamBasicDescription) == 40);
inline constexpr AudioFormatID kAudioFormatLinearPCM = FourCC("lpcm");
// The format flags are single bits to be combined and tested with masks, unlike the codes above.
inline constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr AudioFormatFlags kAudioFormatFlagIsAlignedHigh = 1u << 4;
inline constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;
// Float is 1 and packed is 8, giving 9. The big-endian bit is left clear, so the value describes
// native samples on a little-endian machine. The non-interleaved bit is clear too, which means
// interleaved channels.
inline constexpr AudioFormatFlags kAudioFormatFlagsNativeFloatPacked =
    kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;

// A format together with the span of sample rates it is offered at. It takes 40 + 16 = 56 bytes,
// so the number of entries in a returned array is its byte size divided by 56.
struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  struct {
    Float64 mMinimum;
    Float64 mMaximum;
  } mSampleRateRange;
};

struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};

// Carries pointers to the input and output buffers rather than their contents, so both must stay
// valid for the whole request. With 8-byte pointers the fields sit at 0, 8, 16 and 24, and the
// record is padded to 32 bytes.
struct AudioValueTranslation {
  void* mInputData;
  UInt32 mInputDataSize;
  void* mOutputData;
  UInt32 mOutputDataSize;
};
// A caller may give the record's size without its final padding (28 bytes)
// as the data size; every size from that to the whole record is accepted.
inline constexpr UInt32 kAudioValueTranslationPackedSize =
    static_cast<UInt32>(offsetof(AudioValueTranslation, mOutputDataSize) + sizeof(UInt32));
// With 8-byte pointers the last field starts at 24 and ends at 28, so sizes 28 to 32 pass, while
// 27 and 33 are refused. Use this check instead of comparing with sizeof, which would turn away
// callers that leave out the final padding.
inline constexpr bool IsAudioValueTranslationSize(UInt32 size) {
  return size >= kAudioValueTranslationPackedSize && size <= sizeof(AudioValueTranslation);
}

// Time stamps.
struct SMPTETime {
  SInt16 mSubframes;
  SInt16 mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  SInt16 mHours;
  SInt16 mMinutes;
  SInt16 mSeconds;
  SInt16 mFrames;
};
// The layout is 32 bytes of times and rate, 24 of SMPTE time and 8 of flags and reserve, 64 in
// all. A field holds a meaningful value only if its bit is set in mFlags, so a reader checks the
// bit first and a writer sets it along with the field.
struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  UInt32 mFlags;
  UInt32 mReserved;
};
inline constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;
inline constexpr UInt32 kAudioTimeStampRateScalarValid = 1u << 2;
// Combines bits 1 and 2 into 3. To require both times, compare the masked flags with this value: a
// plain nonzero test also passes when only one of them is valid.
inline constexpr UInt32 kAudioTimeStampSampleHostTimeValid =
    kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;

// Buffers handed to IO procs.
struct AudioBuffer {
  // Channels interleaved in this one buffer, not in the whole list. Stereo may arrive as one
  // buffer with 2 channels or as two buffers with 1 each, so code that walks the list must handle
  // the count per buffer.
  UInt32 mNumberChannels;
  // Counts bytes, not frames. For 32-bit float samples, 512 frames of 2 interleaved channels are
  // 512 * 2 * 4 = 4096.
  UInt32 mDataByteSize;
  void* mData;
};
struct AudioBufferList {
  UInt32 mNumberBuffers;
  // Declared with one entry but followed in memory by as many as mNumberBuffers says, so sizeof is
  // right only for a single buffer. Allocate the offset of mBuffers plus the count times
  // sizeof(AudioBuffer): with 8-byte pointers, two buffers need 8 + 2 * 16 = 40 bytes. Copying the
  // struct by value takes only the first entry.
  AudioBuffer mBuffers[1];  // variable length
};
