#include "ZelnarTBTAudioPlugIn.h"

#include <mutex>

#include "ZelnarCustomPropertyTable.h"
#include "ZelnarSharedConstants.h"

namespace {
// Constant-initialised, so it is usable for as long as the instance lives
// (the instance is destroyed at process exit).
constinit std::mutex gInstanceMutex;
}  // namespace

ZelnarTBTAudioPlugIn* ZelnarTBTAudioPlugIn::m_spInstance = nullptr;

ZelnarTBTAudioPlugIn* ZelnarTBTAudioPlugIn::Instance() {
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  if (m_spInstance == nullptr) m_spInstance = new ZelnarTBTAudioPlugIn();
  return m_spInstance;
}

ZelnarTBTAudioPlugIn::~ZelnarTBTAudioPlugIn() {
  // The next Instance() must not hand out a destroyed object.
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  if (m_spInstance == this) m_spInstance = nullptr;
}

void ZelnarTBTAudioPlugIn::Initialize(AudioServerPlugInHostRef host) {
  ZelnarAudioPlugIn::Initialize(host);
  _registerCustomProperties();
}

void ZelnarTBTAudioPlugIn::_registerCustomProperties() {
  // A repeated Initialize registers afresh instead of growing the list.
  _clearCustomPropertyInfoList();
  for (int pass = 0; pass < kZelnarCustomPropertyRegistrationPasses; ++pass) {
    for (AudioObjectPropertySelector selector : ZelnarCustomPropertyRegistrationSequence()) {
      _registerCustomPropertyInfoGivenProperty(selector);
    }
  }
}

OSStatus ZelnarTBTAudioPlugIn::AddDeviceClient(AudioObjectID, const AudioServerPlugInClientInfo*) {
  return kAudioHardwareNoError;
}

OSStatus ZelnarTBTAudioPlugIn::RemoveDeviceClient(AudioObjectID, const AudioServerPlugInClientInfo*) {
  return kAudioHardwareNoError;
}

CFStringRef ZelnarTBTAudioPlugIn::configAppBundleID() {
  return CFStringCreateWithCString(kCFAllocatorDefault, kZelnarOtherControlAppBundleID, kCFStringEncodingUTF8);
}
