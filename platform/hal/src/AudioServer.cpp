// The audio server core: plug-in loading, the host interface, the object
// table, the system object and client connections.

#include "hal/AudioServer.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "DeviceFallbacks.h"
#include "IOEngine.h"
#include "Internal.h"
#include "ListenedAddresses.h"
#include "dispatch/Clock.h"

namespace hal {

namespace {

// Bounds on what a client may ask the server to copy.
constexpr UInt32 kMaxPropertyDataSize = 16u << 20;
// An upper limit, inclusive: a qualifier of exactly 1,048,576 bytes still passes, because the
// connection methods refuse with a greater-than test.
constexpr UInt32 kMaxQualifierDataSize = 1u << 20;
// Applies to plug-ins rather than clients. HostPropertiesChanged copies the whole address array
// before it queues the notice, so the count is checked against 65,536 first.
constexpr UInt32 kMaxNoticeAddresses = 1u << 16;
// Bound on the objects the server learns of one plug-in.
constexpr std::size_t kMaxObjectsPerPlugIn = 1u << 16;

// Builds the address of a property of the object as a whole: global scope, main element. Both the
// server's own queries to plug-ins and the notices it sends for the system object use it.
constexpr AudioObjectPropertyAddress GlobalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Synthetic process IDs of in-process clients lie above any real pid.
constexpr pid_t kFirstSyntheticProcessID = 0x40000000;

}  // namespace

// ---------------------------------------------------------------------------
// One loaded plug-in.

struct PlugIn {
  // Weak because the core holds its plug-ins strongly; a strong pointer back would keep both alive
  // for ever. Host calls lock it and answer "not running" when the core is gone.
  std::weak_ptr<ServerCore> core;
  std::string bundlePath;
  std::string bundleID;
  // A pointer to a pointer to the function table, in the COM manner. The driver value itself is
  // the first argument of each table call, and table() dereferences it twice to reach the
  // functions.
  AudioServerPlugInDriverRef driver = nullptr;
  // The ID under which clients see the plug-in object. The plug-in knows that same object as
  // kAudioObjectPlugInObject, so IDs are translated in both directions: in resolve on the way in,
  // and in notices and owner answers on the way out.
  AudioObjectID serverID = 0;
  // Also the key of this plug-in in the host registry. It is allocated in loadPlugIn and
  // deliberately not deleted with the PlugIn, as the plug-in may still hold the pointer.
  AudioServerPlugInHostInterface* host = nullptr;
  // Created before Initialize runs, because a plug-in may read its stored settings from inside
  // that call.
  std::unique_ptr<PlugInStorage> storage;

  // Guarded by the core's mutex.
  std::vector<AudioObjectID> devices;
  std::unordered_map<AudioObjectID, AudioObjectID> objects;  // object -> its device (0: none)
  // Emptied by refresh, so an object the plug-in no longer serves is asked about again instead of
  // being routed for ever.
  std::unordered_set<AudioObjectID> probed;                  // found by asking, not listed

  AudioServerPlugInDriverInterface& table() const { return **driver; }
};

namespace {

// Host interfaces handed to plug-ins. The plug-in may keep its pointer
// and call it from its own threads after the server is gone, so the
// interface records are never freed and the registry outlives everything.
struct HostRegistry {
  std::mutex mutex;
  // Weak, so that the registry does not prolong a plug-in's life. After shutdown or a failed
  // Initialize the entry stays but points to nothing, and a late call is then answered as "not
  // running".
  std::unordered_map<const AudioServerPlugInHostInterface*, std::weak_ptr<PlugIn>> plugIns;
};
// The registry is allocated once and not destroyed, so a plug-in thread that calls during process
// exit still finds a valid mutex and map.
HostRegistry& Hosts() {
  static HostRegistry* registry = new HostRegistry;
  return *registry;
}
// Turns the host pointer a plug-in passes back into its PlugIn. The shared pointer returned keeps
// the record alive for the length of the host call, even if the server shuts down meanwhile. Null,
// unknown and reset hosts give nullptr.
std::shared_ptr<PlugIn> PlugInForHost(AudioServerPlugInHostRef host) {
  if (!host) return nullptr;
  std::lock_guard lock(Hosts().mutex);
  auto it = Hosts().plugIns.find(host);
  return it == Hosts().plugIns.end() ? nullptr : it->second.lock();
}

// Declared ahead because loadPlugIn needs their addresses for the host table, while the bodies
// need the complete ServerCore and the rate-set state further down.
OSStatus HostPropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID objectID, UInt32 numberAddresses,
                               const AudioObjectPropertyAddress* addresses);
OSStatus HostCopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* outData);
OSStatus HostWriteToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
OSStatus HostDeleteFromStorage(AudioServerPlugInHostRef host, CFStringRef key);
OSStatus HostRequestDeviceConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID deviceObjectID,
                                              UInt64 changeAction, void* changeInfo);

}  // namespace

// ---------------------------------------------------------------------------
// The state of one client connection.

struct ServerConnection::State {
  // Guards open, sink, listening and devicesInUse. The info record needs no lock: it is filled in
  // the ServerConnection constructor and only read afterwards.
  std::mutex mutex;
  // Goes from true to false once and does not return to true. Calls made after that answer "not
  // running", and new listeners and sinks are ignored.
  bool open = true;
  ClientTransport::ChangeSink sink;
  // Keyed by object, selector, scope and element. The value counts how often the same address was
  // registered, so two starts need two stops before notices for it end.
  std::map<std::tuple<AudioObjectID, UInt32, UInt32, UInt32>, int> listening;
  // The devices whose plug-in was told of this client through AddDeviceClient. The shared pointers
  // keep those plug-ins alive until closeConnection has called RemoveDeviceClient for them.
  std::vector<std::pair<std::shared_ptr<PlugIn>, AudioObjectID>> devicesInUse;
  // Owned by this state. info.mBundleID is the same pointer without a reference of its own, so the
  // string must live as long as info is handed to plug-ins.
  CFStringRef bundleIDString = nullptr;
  AudioServerPlugInClientInfo info{};

  ~State() {
    if (bundleIDString) CFRelease(bundleIDString);
  }
};

// ---------------------------------------------------------------------------
// The core.

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  explicit ServerCore(std::string stateDirectory);
  ~ServerCore();

  void shutdown();
  bool loadPlugIn(const std::string& bundlePath);
  std::shared_ptr<ServerConnection> connect(pid_t processID, const std::string& bundleID);

  // What a client-visible object ID refers to.
  struct Target {
    // Set for the system object alone; the other fields then keep their defaults and plugIn is
    // null, so callers must test this before they touch plugIn.
    bool system = false;
    std::shared_ptr<PlugIn> plugIn;
    // The ID to use in calls to the plug-in. It equals the client's ID except for a plug-in
    // object, where it is kAudioObjectPlugInObject.
    AudioObjectID objectInPlugIn = 0;
    // The device the object belongs to, or the object itself when it is a device. Zero for plug-in
    // objects, for objects that belong to no device and for those found by probing.
    AudioObjectID device = 0;
  };
  bool resolve(AudioObjectID objectID, pid_t processID, Target* target);

  std::vector<AudioObjectID> plugInObjectIDs() const;
  std::vector<AudioObjectID> deviceIDs() const;
  bool isDevice(AudioObjectID objectID) const;

  // Client calls (arguments already checked).
  Boolean hasProperty(ServerConnection::State& connection, pid_t pid, AudioObjectID objectID,
                      const AudioObjectPropertyAddress& address);
  OSStatus isPropertySettable(ServerConnection::State& connection, pid_t pid, AudioObjectID objectID,
                              const AudioObjectPropertyAddress& address, Boolean* outIsSettable);
  OSStatus getPropertyDataSize(ServerConnection::State& connection, pid_t pid, AudioObjectID objectID,
                               const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                               const void* qualifierData, UInt32* outDataSize);
  OSStatus getPropertyData(ServerConnection::State& connection, pid_t pid, AudioObjectID objectID,
                           const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                           const void* qualifierData, UInt32* ioDataSize, void* outData);
  OSStatus setPropertyData(ServerConnection::State& connection, pid_t pid, AudioObjectID objectID,
                           const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                           const void* qualifierData, UInt32 dataSize, const void* data);

  void closeConnection(ServerConnection::State& connection);

  // Whether the server answers the address of a device itself, its
  // plug-in having no such property (see DeviceFallbacks.h).
  bool serverAnswers(const Target& target, AudioObjectID objectID, pid_t pid,
                     const AudioObjectPropertyAddress& address) {
    // Comparing the device with the object limits this to the device itself and leaves out its
    // streams and controls. The plug-in is asked last, once the cheaper tests have passed, and its
    // own answer takes precedence over the server's.
    return target.plugIn && !target.system && target.device == objectID && ServerAnswersDeviceProperty(address) &&
           !target.plugIn->table().HasProperty(target.plugIn->driver, target.objectInPlugIn, pid, &address);
  }
  OSStatus setKeptBufferFrameSize(AudioObjectID device, UInt32 dataSize, const void* data);

  // Host side.
  void postChanges(const std::shared_ptr<PlugIn>& plugIn, AudioObjectID objectID,
                   std::vector<AudioObjectPropertyAddress> addresses);
  // keepRateOf: the UID of a device whose rate a client's set changes
  // through this configuration change ("" for none).
  void postConfigurationChange(const std::shared_ptr<PlugIn>& plugIn, AudioObjectID deviceID, UInt64 action,
                               void* info, std::string keepRateOf = {});

  // IO procs (called with the connection's state).
  OSStatus ioProcCall(ServerConnection::State& connection, AudioObjectID deviceID,
                      const std::function<OSStatus(IOEngine&, UInt32 clientID)>& call);

  // Cleared once, by shutdown. Queued blocks test it when they start, so work posted before the
  // shutdown but run after it does nothing.
  std::atomic<bool> running{true};
  const std::string stateDirectory;
  // Its driver lookup holds a weak pointer to the core, which exists only after make_shared has
  // returned; that is why the constructor cannot create it. Code that can run earlier tests it for
  // null.
  std::unique_ptr<IOEngine> io;  // set by AudioServer right after construction
  dispatch_queue_t notificationQueue = nullptr;
  dispatch_queue_t configurationQueue = nullptr;

  // Guards the plug-in list, routes, connection list, hook and ID counters. It is not recursive
  // and is released before calls into plug-ins, sinks and the hook, which may call back into the
  // server or wait for another thread that needs it. Methods therefore copy what they need and
  // work on the copy.
  mutable std::mutex mutex;

 private:
  friend class AudioServer;
  // Tells a device's plug-in about the client before the client's first call on that device or on
  // an object inside it. Does nothing for objects without a device.
  void ensureDeviceClient(ServerConnection::State& connection, const Target& target);
  // Re-reads a plug-in's devices and objects; true when the devices or
  // plug-ins the system object lists changed.
  bool refresh(const std::shared_ptr<PlugIn>& plugIn);
  // refresh, then the kept sample rates of the devices it found new.
  bool refreshAndRestore(const std::shared_ptr<PlugIn>& plugIn);
  std::vector<AudioObjectID> readIDList(PlugIn& plugIn, AudioObjectID objectID, AudioObjectPropertySelector selector);
  // The caller holds the mutex.
  void rebuildRoutesLocked();
  void deliver(AudioObjectID objectID, const std::vector<AudioObjectPropertyAddress>& addresses);
  void deliverSystemListChange();

  Boolean systemHasProperty(const AudioObjectPropertyAddress& address) const;
  OSStatus systemGetPropertyDataSize(const AudioObjectPropertyAddress& address, UInt32* outDataSize) const;
  OSStatus systemGetPropertyData(pid_t pid, const AudioObjectPropertyAddress& address, UInt32* ioDataSize,
                                 void* outData);
  AudioObjectID translateUID(pid_t pid, CFStringRef uid);

  // The default input and output devices, kept by UID in the state
  // directory: the kept device while it is there with streams in that
  // direction, else the first device that has such streams.
  AudioObjectID defaultDevice(pid_t pid, bool input);
  OSStatus setDefaultDevice(pid_t pid, bool input, UInt32 dataSize, const void* data);
  bool hasStreams(pid_t pid, AudioObjectID device, bool input);
  std::string deviceUID(pid_t pid, AudioObjectID device);
  void takeDefaultDevices(CFDictionaryRef contents, bool late);
  cf::CFPtr<CFDictionaryRef> defaultDevicesSnapshot();
  std::string defaultDevicesPath() const { return stateDirectory + "/default-devices.plist"; }

 public:
  // Each device's nominal sample rate as the device reported it after a
  // client's set (never the rate asked for), kept by the device's UID in
  // the state directory, whenever the set came (also before the device is
  // listed), and set again whenever the device appears (the plug-in leaves
  // a new device's rate to its host). Only the kMaxKeptRates devices set
  // last are kept. The set a thread is making: a configuration change the
  // plug-in asks for during it keeps the rate once it is performed.
  struct RateSet {
    AudioObjectID device = 0;
    // Empty when the set is not a rate set or the device gives no UID; nothing is kept in that
    // case.
    std::string uid;
    // Set by HostRequestDeviceConfigurationChange when the plug-in defers the new rate.
    // setPropertyData then leaves the keeping to rateChangePerformed, since the device still runs
    // at its old rate.
    bool changeRequested = false;
  };
  static constexpr std::size_t kMaxKeptRates = 64;
  // A size no file of the server's own reaches.
  static constexpr std::size_t kMaxOwnFileBytes = std::size_t{1} << 20;
  // After the configuration change a client's rate set asked for.
  void rateChangePerformed(const std::shared_ptr<PlugIn>& plugIn, AudioObjectID device, const std::string& uid,
                           bool performed);
  // Marks a client's set as on its way to the device. Until rateChangePerformed takes the mark
  // off, restoreNominalSampleRates leaves that device alone.
  void rateChangeQueued(const std::string& uid);

 private:
  void keepNominalSampleRate(const std::string& uid, Float64 rate);
  bool readNominalSampleRate(const std::shared_ptr<PlugIn>& plugIn, AudioObjectID objectInPlugIn, pid_t pid,
                             Float64* rate);
  void restoreNominalSampleRates(const std::shared_ptr<PlugIn>& plugIn, const std::vector<AudioObjectID>& appeared,
                                 const std::set<std::string>* only = nullptr);
  void takeSampleRates(CFDictionaryRef contents, bool late);
  cf::CFPtr<CFDictionaryRef> sampleRatesSnapshot();
  std::string sampleRatesPath() const { return stateDirectory + "/nominal-sample-rates.plist"; }
  // Guards the kept list, the set of UIDs and the in-flight marks. The snapshot callback takes it
  // too, so the file is flushed only after it has been released.
  std::mutex ratesMutex_;
  std::vector<std::pair<std::string, Float64>> keptRates_;  // by device UID, least recently set first
  // Decides who wins when the file is read late: for a UID in here the client's value stands, for
  // others the file's value does.
  std::set<std::string> ratesSetThisRun_;                   // UIDs a client's set kept since the start
  // A multiset because several sets of one device can wait at once. With two changes queued, the
  // first to finish takes off one mark and the second still holds restores back.
  std::multiset<std::string> ratesInFlight_;                // UIDs whose set waits for its configuration change
  std::unique_ptr<dispatch::KeptFile> ratesFile_;

  std::mutex defaultsMutex_;
  std::string defaultUIDs_[2];          // output, input
  // Indexed like defaultUIDs_. A true entry keeps a late read of the file from overwriting the
  // client's choice.
  bool defaultsSetThisRun_[2] = {};     // by a client since the start
  std::unique_ptr<dispatch::KeptFile> defaultsFile_;

  // Held for a whole load. The new plug-in's ID comes from the list's length before the plug-in is
  // appended, so two loads at once would give out the same ID, and both could pass the check for
  // duplicate identifiers.
  std::mutex loadMutex_;
  // In load order, and entries are only ever appended. The order matters: it fixes the server IDs,
  // and the first plug-in wins when two use the same object ID.
  std::vector<std::shared_ptr<PlugIn>> plugIns_;  // guarded by mutex
  struct Route {
    std::shared_ptr<PlugIn> plugIn;
    AudioObjectID device = 0;
  };
  // From a client-visible object ID to its plug-in and device. Derived data: refresh rebuilds it
  // from the plug-in records, and resolve adds what it finds by probing.
  std::unordered_map<AudioObjectID, Route> routes_;  // guarded by mutex
  // Weak, so that a client that drops its connection really ends it. Expired entries are swept out
  // at the next connect.
  std::vector<std::weak_ptr<ServerConnection::State>> connections_;
  UInt32 nextClientID_ = 1;
  pid_t nextSyntheticProcessID_ = kFirstSyntheticProcessID;
  AudioServer::ConfigurationChangeHook hook_;  // guarded by mutex
  // One flag for the whole server: after the first oversized answer from any plug-in the later
  // ones are cut without a log line.
  std::atomic<bool> warnedOversize_{false};
};

// ---------------------------------------------------------------------------
// Construction and shutdown.

ServerCore::ServerCore(std::string dir) : stateDirectory(std::move(dir)) {
  notificationQueue = dispatch_queue_create("hal.notifications", DISPATCH_QUEUE_SERIAL);
  configurationQueue = dispatch_queue_create("hal.configuration", DISPATCH_QUEUE_SERIAL);
  // The settings the two files share. The path is repeated in the description so that a log line
  // tells which file it speaks of.
  auto kept = [](const std::string& path, const std::string& what) {
    dispatch::KeptFile::Options options;
    options.path = path;
    options.description = what + " " + path;
    options.maxBytes = kMaxOwnFileBytes;
    options.log = [](const std::string& line) { Log(line); };
    return options;
  };
  ratesFile_ = std::make_unique<dispatch::KeptFile>(
      kept(sampleRatesPath(), "the kept sample rates"),
      [this](CFDictionaryRef contents, bool late) { takeSampleRates(contents, late); },
      [this] { return sampleRatesSnapshot(); });
  defaultsFile_ = std::make_unique<dispatch::KeptFile>(
      kept(defaultDevicesPath(), "the kept default devices"),
      [this](CFDictionaryRef contents, bool late) { takeDefaultDevices(contents, late); },
      [this] { return defaultDevicesSnapshot(); });
  // Loading starts once both file objects are in place, since the take callbacks call back into
  // their file. The core has no shared owner yet at this point, so weak_from_this gives null in a
  // callback that runs now, and no notice is queued.
  ratesFile_->load();
  defaultsFile_->load();
}

// The blocks posted to the two queues hold a shared pointer to the core, so none of them is still
// waiting when this runs.
ServerCore::~ServerCore() {
  // What the kept files still owe goes to disk; then no retry reaches the
  // core any more.
  for (auto* file : {&ratesFile_, &defaultsFile_}) {
    (*file)->flush();
    file->reset();
  }
  dispatch_release(notificationQueue);
  dispatch_release(configurationQueue);
}

void ServerCore::shutdown() {
  // The exchange lets one caller through. A second shutdown, for instance an explicit one followed
  // by the destructor's, returns here.
  if (!running.exchange(false)) return;
  // IO ends first, so no IO cycle is running while the connections below are taken off their
  // devices.
  if (io) io->shutdown();
  std::vector<std::shared_ptr<ServerConnection::State>> connections;
  std::vector<std::shared_ptr<PlugIn>> plugIns;
  {
    // The lists are copied under the lock and worked on without it, because closing a connection
    // calls into plug-ins.
    std::lock_guard lock(mutex);
    for (auto& weak : connections_)
      if (auto c = weak.lock()) connections.push_back(std::move(c));
    connections_.clear();
    plugIns = plugIns_;
  }
  for (auto& c : connections) closeConnection(*c);
  // Let what is queued run out (it sees running == false and does nothing).
  for (dispatch_queue_t q : {notificationQueue, configurationQueue})
    if (!dispatch_queue_is_current(q)) dispatch_sync(q, [] {});
  {
    // The records stay in the registry (the plug-in may keep calling),
    // answering for no plug-in from now on.
    std::lock_guard lock(Hosts().mutex);
    // Reset rather than erased: the map stays in step with host records that are still allocated,
    // and PlugInForHost then gives nullptr for them.
    for (auto& p : plugIns) Hosts().plugIns[p->host].reset();
  }
  // What the plug-ins stored last goes to disk now, not a moment later,
  // and what the server keeps itself.
  for (auto& p : plugIns) p->storage->flush();
  ratesFile_->flush();
  defaultsFile_->flush();
  std::lock_guard lock(mutex);
  routes_.clear();
}

// ---------------------------------------------------------------------------
// Loading.

namespace {

// The factory function name that Info.plist gives for the audio-server
// plug-in type, or "" when it names none.
std::string FactoryNameForAudioServerType(CFBundleRef bundle, std::string* why) {
  // Two dictionaries are joined here: CFPlugInTypes maps a type UUID to an array of factory UUIDs,
  // and CFPlugInFactories maps a factory UUID to a function name. Both belong to the bundle and
  // are not released.
  CFTypeRef types = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFPlugInTypes"));
  CFTypeRef factories = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFPlugInFactories"));
  if (!types || CFGetTypeID(types) != CFDictionaryGetTypeID() || !factories ||
      CFGetTypeID(factories) != CFDictionaryGetTypeID()) {
    *why = "Info.plist has no CFPlugInTypes or CFPlugInFactories dictionary";
    return {};
  }
  // Copies the key and value pointers into a vector that can be walked with a range loop. They are
  // borrowed, so the dictionary must outlive the result.
  auto entries = [](CFDictionaryRef dict) {
    CFIndex n = CFDictionaryGetCount(dict);
    std::vector<const void*> keys(static_cast<std::size_t>(n)), values(static_cast<std::size_t>(n));
    if (n > 0) CFDictionaryGetKeysAndValues(dict, keys.data(), values.data());
    std::vector<std::pair<const void*, const void*>> out;
    for (CFIndex i = 0; i < n; ++i) out.emplace_back(keys[static_cast<std::size_t>(i)], values[static_cast<std::size_t>(i)]);
    return out;
  };
  // Compares parsed UUIDs, not their text, so a key written in lower case matches one in upper
  // case. A key that is no string or no UUID does not match.
  auto sameUUID = [](const void* key, CFUUIDRef uuid) {
    if (!key || CFGetTypeID(key) != CFStringGetTypeID()) return false;
    cf::CFPtr<CFUUIDRef> parsed(CFUUIDCreateFromString(kCFAllocatorDefault, static_cast<CFStringRef>(key)));
    return parsed && CFEqual(parsed.get(), uuid);
  };
  for (auto& [typeKey, factoryList] : entries(static_cast<CFDictionaryRef>(types))) {
    if (!sameUUID(typeKey, kAudioServerPlugInTypeUUID)) continue;
    // The type was found but has no array of factories, so the search stops and the reason below
    // is reported.
    if (!factoryList || CFGetTypeID(factoryList) != CFArrayGetTypeID()) break;
    CFArrayRef list = static_cast<CFArrayRef>(factoryList);
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
      CFTypeRef factoryID = CFArrayGetValueAtIndex(list, i);
      if (!factoryID || CFGetTypeID(factoryID) != CFStringGetTypeID()) continue;
      cf::CFPtr<CFUUIDRef> uuid(CFUUIDCreateFromString(kCFAllocatorDefault, static_cast<CFStringRef>(factoryID)));
      if (!uuid) continue;
      for (auto& [factoryKey, name] : entries(static_cast<CFDictionaryRef>(factories))) {
        if (sameUUID(factoryKey, uuid.get()) && name && CFGetTypeID(name) == CFStringGetTypeID()) {
          std::string s = cf::ToStdString(static_cast<CFStringRef>(name));
          // An empty function name counts as none; the search goes on with the next candidate. The
          // first usable name in the array's order wins.
          if (!s.empty()) return s;
        }
      }
    }
  }
  *why = "Info.plist names no factory for the audio-server plug-in type";
  return {};
}

}  // namespace

// Works in stages: check the bundle, load the code, obtain and check the driver interface,
// register the host record, initialize, read the devices, then announce them. A failure at any
// stage logs the reason and returns false, and the plug-in does not enter the list.
bool ServerCore::loadPlugIn(const std::string& bundlePath) {
  std::lock_guard loadLock(loadMutex_);
  if (!running) return false;
  auto skip = [&](const std::string& why) {
    Log("skipping plug-in bundle " + bundlePath + ": " + why);
    return false;
  };
  cf::CFPtr<CFStringRef> pathString(cf::CreateString(bundlePath));
  cf::CFPtr<CFURLRef> url(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, pathString.get(),
                                                        kCFURLPOSIXPathStyle, true));
  cf::CFPtr<CFBundleRef> bundle(url ? CFBundleCreate(kCFAllocatorDefault, url.get()) : nullptr);
  if (!bundle) return skip("no readable Info.plist");
  // The identifier names the plug-in in the log, tells duplicates apart and is what its storage is
  // opened with, so a bundle without one is refused.
  std::string bundleID = cf::ToStdString(CFBundleGetIdentifier(bundle.get()));
  if (bundleID.empty()) return skip("Info.plist has no CFBundleIdentifier");
  {
    std::lock_guard lock(mutex);
    for (auto& p : plugIns_)
      if (p->bundleID == bundleID) return skip("a plug-in with the identifier " + bundleID + " is already loaded");
  }
  std::string why;
  std::string factoryName = FactoryNameForAudioServerType(bundle.get(), &why);
  if (factoryName.empty()) return skip(why);
  cf::CFPtr<CFURLRef> exeURL(CFBundleCopyExecutableURL(bundle.get()));
  if (!exeURL) return skip("its executable is missing");
  cf::CFPtr<CFStringRef> exePathString(CFURLCopyFileSystemPath(exeURL.get(), kCFURLPOSIXPathStyle));
  std::string exePath = cf::ToStdString(exePathString.get());

  // Plug-in code is never unloaded: its threads may outlive the server.
  void* handle = ::dlopen(exePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves the symbols during the load, so a missing one shows up here as an error
  // rather than at some later call into the plug-in.
  if (!handle) {
    const char* err = ::dlerror();
    return skip(std::string("cannot load its executable: ") + (err ? err : "unknown error"));
  }
  auto factory = reinterpret_cast<CFPlugInFactoryFunction>(::dlsym(handle, factoryName.c_str()));
  if (!factory) return skip("its executable does not export the factory " + factoryName);
  // A CFPlugIn factory returns an object whose first word points to its function table. That is
  // why the result is checked as an unknown interface before anything else in the table is used.
  void* created = factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
  if (!created) return skip("the factory " + factoryName + " returned no driver");
  auto unknown = static_cast<AudioServerPlugInDriverInterface**>(created);
  if (!*unknown || !(*unknown)->QueryInterface) return skip("the factory returned no interface table");
  LPVOID driverInterface = nullptr;
  HRESULT hr =
      (*unknown)->QueryInterface(created, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driverInterface);
  if (hr != S_OK || !driverInterface) return skip("it offers no audio-server driver interface");
  // QueryInterface took a reference of its own for the driver interface, so the factory's
  // reference can go. The order matters: released earlier, the object could be destroyed before
  // the query.
  if ((*unknown)->Release) (*unknown)->Release(created);
  auto driver = static_cast<AudioServerPlugInDriverRef>(driverInterface);
  const AudioServerPlugInDriverInterface* t = *driver;
  // These functions are called without a further check. AddDeviceClient, RemoveDeviceClient and
  // PerformDeviceConfigurationChange are optional and tested where they are used.
  if (!t || !t->Initialize || !t->HasProperty || !t->IsPropertySettable || !t->GetPropertyDataSize ||
      !t->GetPropertyData || !t->SetPropertyData)
    return skip("its driver interface table is incomplete");

  auto plugIn = std::make_shared<PlugIn>();
  plugIn->core = weak_from_this();
  plugIn->bundlePath = bundlePath;
  plugIn->bundleID = bundleID;
  plugIn->driver = driver;
  plugIn->storage = std::make_unique<PlugInStorage>(stateDirectory, bundleID);
  {
    std::lock_guard lock(mutex);
    // The third plug-in to load gets kFirstPlugInObjectID + 2. When Initialize fails nothing is
    // appended, so the next plug-in receives the same number.
    plugIn->serverID = kFirstPlugInObjectID + static_cast<AudioObjectID>(plugIns_.size());
  }
  // Filled by position: the order of the functions must match the order of the fields in
  // AudioServerPlugInHostInterface.
  plugIn->host = new AudioServerPlugInHostInterface{HostPropertiesChanged, HostCopyFromStorage, HostWriteToStorage,
                                                    HostDeleteFromStorage, HostRequestDeviceConfigurationChange};
  {
    std::lock_guard lock(Hosts().mutex);
    // Registered before Initialize, so that storage calls and change requests made from inside it
    // find their plug-in.
    Hosts().plugIns[plugIn->host] = plugIn;
  }
  OSStatus status = t->Initialize(driver, plugIn->host);
  if (status != kAudioHardwareNoError) {
    std::lock_guard lock(Hosts().mutex);
    // The plug-in's code stays loaded and may keep the host pointer, so its record remains and
    // leads nowhere from now on.
    Hosts().plugIns[plugIn->host].reset();
    return skip("Initialize answered " + FourCCString(static_cast<FourCharCode>(status)));
  }
  {
    std::lock_guard lock(mutex);
    plugIns_.push_back(plugIn);
  }
  // The object table is filled on this thread before the notice is queued, so a client that reads
  // the lists on hearing it finds the new devices.
  refreshAndRestore(plugIn);
  char visibleID[16];
  std::snprintf(visibleID, sizeof visibleID, "0x%08X", static_cast<unsigned>(plugIn->serverID));
  Log("loaded plug-in " + bundleID + " from " + bundlePath + " as object " + visibleID);
  auto self = shared_from_this();
  // Posted rather than delivered here, so that sinks are not called while loadMutex_ is held. The
  // captured pointer keeps the core alive until the block has run.
  dispatch_async(notificationQueue, [self] {
    if (!self->running) return;
    self->deliver(kAudioObjectSystemObject, {GlobalAddress(kAudioHardwarePropertyPlugInList)});
    self->deliverSystemListChange();
  });
  return true;
}

// ---------------------------------------------------------------------------
// The object table.

std::vector<AudioObjectID> ServerCore::readIDList(PlugIn& plugIn, AudioObjectID objectID,
                                                  AudioObjectPropertySelector selector) {
  // Asks the plug-in for a list property in three steps: whether it has it, how large it is, and
  // the data. Any failure gives an empty list, which callers treat like a plug-in that owns
  // nothing.
  auto& t = plugIn.table();
  // The server asks in its own name here, not on behalf of a client, hence its own process ID.
  const pid_t self = ::getpid();
  AudioObjectPropertyAddress address = GlobalAddress(selector);
  if (!t.HasProperty(plugIn.driver, objectID, self, &address)) return {};
  UInt32 size = 0;
  if (t.GetPropertyDataSize(plugIn.driver, objectID, self, &address, 0, nullptr, &size) != kAudioHardwareNoError)
    return {};
  size = std::min<UInt32>(size, static_cast<UInt32>(kMaxObjectsPerPlugIn * sizeof(AudioObjectID)));
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (ids.empty()) return {};
  UInt32 outSize = 0;
  if (t.GetPropertyData(plugIn.driver, objectID, self, &address, 0, nullptr, size, &outSize, ids.data()) !=
      kAudioHardwareNoError)
    return {};
  // The list may have shrunk since its size was asked. With room for 4 IDs and an answer of 12
  // bytes, 3 remain; an answer of 20 bytes still leaves 4, as resize must not invent entries.
  ids.resize(std::min<std::size_t>(ids.size(), outSize / sizeof(AudioObjectID)));
  return ids;
}

// Walks the plug-in's object tree into local containers without the lock, since this takes many
// plug-in calls, then swaps the result in at once. Other threads see either the old table or the
// new one.
bool ServerCore::refresh(const std::shared_ptr<PlugIn>& plugIn) {
  std::vector<AudioObjectID> reserved;  // IDs a plug-in object may not take
  {
    std::lock_guard lock(mutex);
    for (auto& p : plugIns_) reserved.push_back(p->serverID);
  }
  // Filters IDs that would collide with the server's own: unknown, the system object and the
  // plug-in objects. Routing such an ID to a plug-in object would be ambiguous, because resolve
  // looks for server IDs first.
  auto usable = [&](AudioObjectID id) {
    if (id == kAudioObjectUnknown || id == kAudioObjectSystemObject) return false;
    if (std::find(reserved.begin(), reserved.end(), id) != reserved.end()) {
      Log("plug-in " + plugIn->bundleID + " uses object ID " + std::to_string(id) +
          ", which the server gives to a plug-in object; the object is ignored");
      return false;
    }
    return true;
  };
  std::vector<AudioObjectID> devices;
  std::unordered_map<AudioObjectID, AudioObjectID> objects;
  // Devices go in first and map to themselves. The result of emplace drops an ID the plug-in lists
  // twice, and the owned-object pass below cannot then turn a device into an object without one.
  for (AudioObjectID d : readIDList(*plugIn, kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList))
    if (usable(d) && objects.emplace(d, d).second) devices.push_back(d);
  // Objects the plug-in object owns directly (boxes, clocks) belong to no device.
  std::vector<std::pair<AudioObjectID, AudioObjectID>> pending;  // (object, device)
  for (AudioObjectID o : readIDList(*plugIn, kAudioObjectPlugInObject, kAudioObjectPropertyOwnedObjects))
    if (usable(o) && objects.emplace(o, 0).second) pending.emplace_back(o, 0);
  for (AudioObjectID d : devices) pending.emplace_back(d, d);
  // A work list instead of recursion. An ID is queued when it is first entered in the map, so a
  // plug-in whose objects own each other in a circle still comes to an end. The size test stops
  // the walk for a plug-in with an unbounded tree.
  while (!pending.empty() && objects.size() < kMaxObjectsPerPlugIn) {
    auto [owner, device] = pending.back();
    pending.pop_back();
    for (AudioObjectID o : readIDList(*plugIn, owner, kAudioObjectPropertyOwnedObjects)) {
      if (!usable(o)) continue;
      // The first device to list an object keeps it. If devices 10 and 11 both name object 20, it
      // stays with whichever was walked first.
      auto [it, added] = objects.emplace(o, device);
      if (added) {
        pending.emplace_back(o, device);
      } else if (it->second == 0 && device != 0) {
        it->second = device;  // listed by the plug-in object and by a device: the device owns it
      }
    }
  }
  std::lock_guard lock(mutex);
  // Compares the lists in order, so a mere reordering of the devices counts as a change too.
  bool changed = plugIn->devices != devices;
  plugIn->devices = std::move(devices);
  plugIn->objects = std::move(objects);
  // Probed objects are dropped along with the old table. One that is still served is found again
  // by resolve at the next call.
  plugIn->probed.clear();
  rebuildRoutesLocked();
  return changed;
}

// Compares the device list before and after refresh to find the new IDs, and gives those devices
// their kept rates. On a plug-in's first load the earlier list is empty, so all its devices count
// as new.
bool ServerCore::refreshAndRestore(const std::shared_ptr<PlugIn>& plugIn) {
  std::vector<AudioObjectID> before;
  {
    std::lock_guard lock(mutex);
    before = plugIn->devices;
  }
  const bool changed = refresh(plugIn);
  std::vector<AudioObjectID> appeared;
  {
    std::lock_guard lock(mutex);
    for (AudioObjectID d : plugIn->devices)
      if (std::find(before.begin(), before.end(), d) == before.end()) appeared.push_back(d);
  }
  if (!appeared.empty()) restoreNominalSampleRates(plugIn, appeared);
  return changed;
}

void ServerCore::rebuildRoutesLocked() {
  routes_.clear();
  for (auto& p : plugIns_) {
    for (auto& [object, device] : p->objects) {
      // emplace leaves an existing entry alone, so the plug-in loaded first keeps a disputed ID.
      // The log line names both.
      auto [it, added] = routes_.emplace(object, Route{p, device});
      if (!added && it->second.plugIn != p)
        Log("object ID " + std::to_string(object) + " of plug-in " + p->bundleID + " is taken by plug-in " +
            it->second.plugIn->bundleID + "; calls go to the first");
    }
    // These come after the plug-in's listed objects, so an ID known from a list keeps its device
    // and is not replaced by a route without one.
    for (AudioObjectID object : p->probed) routes_.emplace(object, Route{p, 0});
  }
}

// Tries the cheapest source first: the system object, then server IDs, then the route table, and
// last a question to the plug-ins. The result is a copy with a shared plug-in pointer, so it stays
// usable after the lock is gone, even if the object has disappeared by then.
bool ServerCore::resolve(AudioObjectID objectID, pid_t processID, Target* target) {
  if (objectID == kAudioObjectSystemObject) {
    target->system = true;
    return true;
  }
  std::vector<std::shared_ptr<PlugIn>> plugIns;
  {
    std::lock_guard lock(mutex);
    for (auto& p : plugIns_) {
      if (p->serverID == objectID) {
        target->plugIn = p;
        target->objectInPlugIn = kAudioObjectPlugInObject;
        return true;
      }
    }
    if (auto it = routes_.find(objectID); it != routes_.end()) {
      target->plugIn = it->second.plugIn;
      target->objectInPlugIn = objectID;
      target->device = it->second.device;
      return true;
    }
    // Copied so that the plug-ins can be asked without the lock.
    plugIns = plugIns_;
  }
  if (objectID == kAudioObjectUnknown) return false;
  // An object no list names (a plug-in may serve objects of its own, such
  // as units, outside the owned-object lists): ask each plug-in whether it
  // knows the object's class.
  AudioObjectPropertyAddress classAddress = GlobalAddress(kAudioObjectPropertyClass);
  for (auto& p : plugIns) {
    if (!p->table().HasProperty(p->driver, objectID, processID, &classAddress)) continue;
    std::lock_guard lock(mutex);
    // The find is recorded so that the next call takes the route table's path. The target's device
    // stays 0: such an object gets no client registration and no server fallback, even if it is a
    // device that is not listed yet.
    p->probed.insert(objectID);
    routes_.emplace(objectID, Route{p, 0});
    target->plugIn = p;
    target->objectInPlugIn = objectID;
    return true;
  }
  return false;
}

std::vector<AudioObjectID> ServerCore::plugInObjectIDs() const {
  std::lock_guard lock(mutex);
  std::vector<AudioObjectID> ids;
  for (auto& p : plugIns_) ids.push_back(p->serverID);
  return ids;
}

std::vector<AudioObjectID> ServerCore::deviceIDs() const {
  std::lock_guard lock(mutex);
  std::vector<AudioObjectID> ids;
  // When two plug-ins claim one ID it is listed once, at the place of the plug-in loaded first,
  // which is also where calls go.
  for (auto& p : plugIns_)
    for (AudioObjectID d : p->devices)
      if (std::find(ids.begin(), ids.end(), d) == ids.end()) ids.push_back(d);
  return ids;
}

bool ServerCore::isDevice(AudioObjectID objectID) const {
  // Allocates nothing: IO threads ask it through the device time.
  std::lock_guard lock(mutex);
  for (auto& p : plugIns_)
    if (std::find(p->devices.begin(), p->devices.end(), objectID) != p->devices.end()) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Change notices and configuration changes.

void ServerCore::postChanges(const std::shared_ptr<PlugIn>& plugIn, AudioObjectID objectID,
                             std::vector<AudioObjectPropertyAddress> addresses) {
  // The block owns the core and the plug-in, so both outlive the wait on the queue.
  auto self = shared_from_this();
  dispatch_async(notificationQueue, [self, plugIn, objectID, addresses = std::move(addresses)] {
    if (!self->running) return;
    bool hierarchy = std::any_of(addresses.begin(), addresses.end(), [](const AudioObjectPropertyAddress& a) {
      return a.mSelector == kAudioObjectPropertyOwnedObjects || a.mSelector == kAudioPlugInPropertyDeviceList ||
             a.mSelector == kAudioObjectPropertySelectorWildcard;
    });
    // Re-read before anything is delivered, so that a client reacting to the notice finds the new
    // table. The short circuit spares the many plug-in calls for ordinary changes such as a
    // volume.
    bool systemChanged = hierarchy && self->refreshAndRestore(plugIn);
    // The engine learns of the new device set before the clients do.
    if (systemChanged && self->io) self->io->devicesChanged(self->deviceIDs());
    self->deliver(objectID, addresses);
    if (systemChanged) {
      self->deliverSystemListChange();
    } else if (hierarchy) {
      // The plug-in's devices changed although the list reads as before:
      // a device that went and came back between two notices (hidden for a
      // reset, say), with other objects inside it now. Clients that know
      // the devices only from the system's lists must read them again.
      self->deliver(kAudioObjectSystemObject,
                    {GlobalAddress(kAudioObjectPropertyOwnedObjects), GlobalAddress(kAudioHardwarePropertyDevices)});
    }
  });
}

// A device that comes or goes can also change which device is the default, because defaultDevice
// falls back to the first with suitable streams. The three defaults are therefore announced with
// the lists.
void ServerCore::deliverSystemListChange() {
  deliver(kAudioObjectSystemObject,
          {GlobalAddress(kAudioObjectPropertyOwnedObjects), GlobalAddress(kAudioHardwarePropertyDevices),
           GlobalAddress(kAudioHardwarePropertyDefaultInputDevice),
           GlobalAddress(kAudioHardwarePropertyDefaultOutputDevice),
           GlobalAddress(kAudioHardwarePropertyDefaultSystemOutputDevice)});
}

void ServerCore::deliver(AudioObjectID objectID, const std::vector<AudioObjectPropertyAddress>& addresses) {
  std::vector<std::shared_ptr<ServerConnection::State>> connections;
  {
    std::lock_guard lock(mutex);
    for (auto& weak : connections_)
      if (auto c = weak.lock()) connections.push_back(std::move(c));
  }
  // What a client wants is picked out under its own lock, and its sink is called without it. A
  // sink may thus call back into the connection, but it must also cope with a call that arrives
  // just after the connection was closed.
  for (auto& c : connections) {
    ClientTransport::ChangeSink sink;
    std::vector<AudioObjectPropertyAddress> wanted;
    {
      std::lock_guard lock(c->mutex);
      if (!c->open || !c->sink) continue;
      for (const auto& changed : addresses)
        if (AnyListenedMatch(c->listening, objectID, changed, [](const auto&) { return true; }))
          wanted.push_back(changed);
      // A client with no match is skipped; one with matches gets them in a single call.
      if (wanted.empty()) continue;
      sink = c->sink;
    }
    sink(objectID, static_cast<UInt32>(wanted.size()), wanted.data());
  }
}

// Carries out a plug-in's request later, on the serial configuration queue, so changes run one at
// a time and in the order asked. The action and info values go back to the plug-in unread.
void ServerCore::postConfigurationChange(const std::shared_ptr<PlugIn>& plugIn, AudioObjectID deviceID,
                                         UInt64 action, void* info, std::string keepRateOf) {
  auto self = shared_from_this();
  dispatch_async(configurationQueue, [self, plugIn, deviceID, action, info, keepRateOf = std::move(keepRateOf)] {
    if (!self->running) return;
    AudioServer::ConfigurationChangeHook hook;
    {
      // Copied so that the hook runs without the lock and may be replaced meanwhile; the start and
      // the end of this change still go to the same one.
      std::lock_guard lock(self->mutex);
      hook = self->hook_;
    }
    AudioObjectID visibleID = deviceID == kAudioObjectPlugInObject ? plugIn->serverID : deviceID;
    // The IO engine pauses the device's IO here and resumes it after.
    if (self->io) self->io->configurationChange(visibleID, true);
    if (hook) hook(visibleID, true);
    auto perform = plugIn->table().PerformDeviceConfigurationChange;
    OSStatus status = perform ? perform(plugIn->driver, deviceID, action, info) : kAudioHardwareUnsupportedOperationError;
    if (status != kAudioHardwareNoError)
      Log("plug-in " + plugIn->bundleID + " failed the configuration change of device " + std::to_string(deviceID) +
          ": " + FourCCString(static_cast<FourCharCode>(status)));
    // The end mirrors the start: the hook hears of the end before IO resumes, just as it heard of
    // the start after IO had paused. Both happen after a failed change too, or the device's IO
    // would stay paused.
    if (hook) hook(visibleID, false);
    if (self->io) self->io->configurationChange(visibleID, false);
    // Called for a failure as well, because it also takes off the mark that rateChangeQueued set.
    if (!keepRateOf.empty()) self->rateChangePerformed(plugIn, deviceID, keepRateOf, status == kAudioHardwareNoError);
  });
}

namespace {

// The client's rate set this thread is in (see ServerCore::RateSet).
thread_local ServerCore::RateSet* tRateSet = nullptr;
struct RateSetScope {
  // Remembers the set that was active before. Sets can nest on a thread, and a null argument hides
  // the outer rate set while an unrelated property is being set.
  explicit RateSetScope(ServerCore::RateSet* set) : outer(tRateSet) { tRateSet = set; }
  ~RateSetScope() { tRateSet = outer; }
  RateSetScope(const RateSetScope&) = delete;
  RateSetScope& operator=(const RateSetScope&) = delete;
  ServerCore::RateSet* outer;
};

OSStatus HostPropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID objectID, UInt32 numberAddresses,
                               const AudioObjectPropertyAddress* addresses) {
  auto plugIn = PlugInForHost(host);
  auto core = plugIn ? plugIn->core.lock() : nullptr;
  if (!core || !core->running) return kAudioHardwareNotRunningError;
  // Tested before the address pointer, so a notice of no addresses with a null array succeeds and
  // queues nothing.
  if (numberAddresses == 0) return kAudioHardwareNoError;
  if (!addresses) return kAudioHardwareIllegalOperationError;
  if (numberAddresses > kMaxNoticeAddresses) return kAudioHardwareBadPropertySizeError;
  // Delivered later, on the notification queue: the plug-in may be inside
  // one of its own property calls or hold its own lock right now.
  AudioObjectID visibleID = objectID == kAudioObjectPlugInObject ? plugIn->serverID : objectID;
  // The addresses are copied, as the plug-in's array need not outlive this call.
  core->postChanges(plugIn, visibleID, std::vector<AudioObjectPropertyAddress>(addresses, addresses + numberAddresses));
  return kAudioHardwareNoError;
}

OSStatus HostCopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* outData) {
  auto plugIn = PlugInForHost(host);
  // Storage calls need the plug-in record but not a running core, so they work during Initialize
  // and until shutdown resets the registry entry. The output is cleared here so that the plug-in
  // does not read a stale pointer.
  if (!plugIn) {
    if (outData) *outData = nullptr;
    return kAudioHardwareNotRunningError;
  }
  return plugIn->storage->copy(key, outData);
}

OSStatus HostWriteToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data) {
  auto plugIn = PlugInForHost(host);
  return plugIn ? plugIn->storage->write(key, data) : kAudioHardwareNotRunningError;
}

OSStatus HostDeleteFromStorage(AudioServerPlugInHostRef host, CFStringRef key) {
  auto plugIn = PlugInForHost(host);
  return plugIn ? plugIn->storage->remove(key) : kAudioHardwareNotRunningError;
}

OSStatus HostRequestDeviceConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID deviceObjectID,
                                              UInt64 changeAction, void* changeInfo) {
  auto plugIn = PlugInForHost(host);
  auto core = plugIn ? plugIn->core.lock() : nullptr;
  if (!core || !core->running) return kAudioHardwareNotRunningError;
  // Asked for inside a client's rate set of this device: the rate is kept
  // once the change is performed.
  std::string keepRateOf;
  // Device numbers are compared in the plug-in's own terms. A client sets the rate of device 10: a
  // request for device 10 keeps the rate, while one for device 11 made in the same call is an
  // ordinary change.
  if (tRateSet && tRateSet->device == deviceObjectID && deviceObjectID != kAudioObjectPlugInObject) {
    tRateSet->changeRequested = true;
    keepRateOf = tRateSet->uid;
    // Marked before the change is posted. The other way round, the change could finish first, find
    // no mark to remove, and leave one behind that blocks restores of this device.
    core->rateChangeQueued(keepRateOf);
  }
  core->postConfigurationChange(plugIn, deviceObjectID, changeAction, changeInfo, std::move(keepRateOf));
  return kAudioHardwareNoError;
}

}  // namespace

// ---------------------------------------------------------------------------
// Connections.

std::shared_ptr<ServerConnection> ServerCore::connect(pid_t processID, const std::string& bundleID) {
  UInt32 clientID;
  {
    std::lock_guard lock(mutex);
    clientID = nextClientID_++;
    // A process ID of zero or less stands for an in-process client. It gets a number of its own,
    // counting up from 0x40000000, so plug-ins can tell such clients apart.
    if (processID <= 0) processID = nextSyntheticProcessID_++;
  }
  std::shared_ptr<ServerConnection> connection(
      new ServerConnection(shared_from_this(), clientID, processID, bundleID));
  std::lock_guard lock(mutex);
  // Checked under the same lock with which shutdown collects the connections. Either shutdown
  // finds this connection in the list, or it had already stopped the server and the connection is
  // born closed here.
  if (!running) {
    std::lock_guard stateLock(connection->state_->mutex);
    connection->state_->open = false;
  }
  std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
  connections_.push_back(connection->state_);
  return connection;
}

void ServerCore::ensureDeviceClient(ServerConnection::State& connection, const Target& target) {
  if (!target.plugIn || target.device == kAudioObjectUnknown) return;
  {
    std::lock_guard lock(connection.mutex);
    if (!connection.open) return;
    // A linear search is enough for the few devices one client uses, and the usual case ends here
    // on each call after the first.
    for (auto& [p, d] : connection.devicesInUse)
      if (p == target.plugIn && d == target.device) return;
    // Entered before the plug-in is called, so two threads of one client do not add it twice. A
    // refusal is logged and the entry stays: the client is not offered to that device again, and
    // its calls still go through.
    connection.devicesInUse.emplace_back(target.plugIn, target.device);
  }
  if (auto add = target.plugIn->table().AddDeviceClient) {
    OSStatus status = add(target.plugIn->driver, target.device, &connection.info);
    if (status != kAudioHardwareNoError)
      Log("plug-in " + target.plugIn->bundleID + " refused client " + std::to_string(connection.info.mClientID) +
          " on device " + std::to_string(target.device) + ": " + FourCCString(static_cast<FourCharCode>(status)));
  }
}

// Reached from close, from the connection's destructor and from shutdown. The first to find the
// connection open does the work; the others return at the test.
void ServerCore::closeConnection(ServerConnection::State& connection) {
  std::vector<std::pair<std::shared_ptr<PlugIn>, AudioObjectID>> devices;
  {
    std::lock_guard lock(connection.mutex);
    if (!connection.open) return;
    connection.open = false;
    connection.sink = nullptr;
    connection.listening.clear();
    // Moved out so that the plug-ins are called without the connection's lock.
    devices.swap(connection.devicesInUse);
  }
  // The client's IO ends before its devices are told to forget it, the reverse of the order in
  // ioProcCall, which registers the client before it touches IO.
  if (io) io->clientClosed(connection.info.mClientID);
  // The plug-in receives the same client record it was given when the client was added.
  for (auto& [p, d] : devices)
    if (auto remove = p->table().RemoveDeviceClient) remove(p->driver, d, &connection.info);
}

ServerConnection::ServerConnection(std::shared_ptr<ServerCore> core, UInt32 clientID, pid_t processID,
                                   std::string bundleID)
    : core_(std::move(core)),
      state_(std::make_shared<State>()),
      clientID_(clientID),
      processID_(processID),
      bundleID_(std::move(bundleID)) {
  // Without a bundle ID the string stays null, and the plug-in sees a null mBundleID instead of an
  // empty string.
  if (!bundleID_.empty()) state_->bundleIDString = cf::CreateString(bundleID_);
  state_->info.mClientID = clientID_;
  state_->info.mProcessID = processID_;
  state_->info.mIsNativeEndian = true;
  state_->info.mBundleID = state_->bundleIDString;
}

ServerConnection::~ServerConnection() { close(); }

void ServerConnection::close() { core_->closeConnection(*state_); }

void ServerConnection::setChangeSink(ClientTransport::ChangeSink sink) {
  std::lock_guard lock(state_->mutex);
  // A sink set after closing is dropped, since nothing would clear it again.
  if (state_->open) state_->sink = std::move(sink);
}

void ServerConnection::startListening(AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
  std::lock_guard lock(state_->mutex);
  if (state_->open) ++state_->listening[{objectID, address.mSelector, address.mScope, address.mElement}];
}

void ServerConnection::stopListening(AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->listening.find({objectID, address.mSelector, address.mScope, address.mElement});
  // Stopping an address that was not registered is ignored. The entry goes with the last stop,
  // which keeps the map to addresses somebody still listens for.
  if (it != state_->listening.end() && --it->second <= 0) state_->listening.erase(it);
}

namespace {
// A snapshot only: another thread may close the connection straight after. Calls already under way
// then finish normally.
bool IsOpen(ServerConnection::State& state) {
  std::lock_guard lock(state.mutex);
  return state.open;
}
// A wildcard makes sense when listening or announcing, where it matches many addresses. A read or
// a set needs one definite property, so those calls refuse it.
bool HasWildcard(const AudioObjectPropertyAddress& a) {
  return a.mSelector == kAudioObjectPropertySelectorWildcard || a.mScope == kAudioObjectPropertyScopeWildcard;
}
}  // namespace

Boolean ServerConnection::hasProperty(AudioObjectID objectID, const AudioObjectPropertyAddress* address) {
  // There is no error code to return here, so a stopped server, a closed connection and a
  // malformed address all read as "no such property".
  if (!address || HasWildcard(*address) || !core_->running || !IsOpen(*state_)) return false;
  return core_->hasProperty(*state_, processID_, objectID, *address);
}

OSStatus ServerConnection::isPropertySettable(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                              Boolean* outIsSettable) {
  if (!core_->running || !IsOpen(*state_)) return kAudioHardwareNotRunningError;
  if (!address || !outIsSettable || HasWildcard(*address)) return kAudioHardwareIllegalOperationError;
  return core_->isPropertySettable(*state_, processID_, objectID, *address, outIsSettable);
}

OSStatus ServerConnection::getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                               UInt32 qualifierDataSize, const void* qualifierData,
                                               UInt32* outDataSize) {
  if (!core_->running || !IsOpen(*state_)) return kAudioHardwareNotRunningError;
  // A qualifier size without a pointer is an error. A pointer with size zero is allowed and passed
  // on as null, so plug-ins see one form of "no qualifier".
  if (!address || !outDataSize || HasWildcard(*address) || (qualifierDataSize && !qualifierData))
    return kAudioHardwareIllegalOperationError;
  if (qualifierDataSize > kMaxQualifierDataSize) return kAudioHardwareBadPropertySizeError;
  return core_->getPropertyDataSize(*state_, processID_, objectID, *address, qualifierDataSize,
                                    qualifierDataSize ? qualifierData : nullptr, outDataSize);
}

OSStatus ServerConnection::getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                           UInt32 qualifierDataSize, const void* qualifierData, UInt32* ioDataSize,
                                           void* outData) {
  if (!core_->running || !IsOpen(*state_)) return kAudioHardwareNotRunningError;
  if (!address || !ioDataSize || !outData || HasWildcard(*address) || (qualifierDataSize && !qualifierData))
    return kAudioHardwareIllegalOperationError;
  // Checked before the core allocates a buffer of the size the client names.
  if (qualifierDataSize > kMaxQualifierDataSize || *ioDataSize > kMaxPropertyDataSize)
    return kAudioHardwareBadPropertySizeError;
  return core_->getPropertyData(*state_, processID_, objectID, *address, qualifierDataSize,
                                qualifierDataSize ? qualifierData : nullptr, ioDataSize, outData);
}

OSStatus ServerConnection::setPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                           UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                           const void* data) {
  if (!core_->running || !IsOpen(*state_)) return kAudioHardwareNotRunningError;
  if (!address || (dataSize && !data) || HasWildcard(*address) || (qualifierDataSize && !qualifierData))
    return kAudioHardwareIllegalOperationError;
  if (qualifierDataSize > kMaxQualifierDataSize || dataSize > kMaxPropertyDataSize)
    return kAudioHardwareBadPropertySizeError;
  // As with the qualifier, data of size zero reaches the plug-in as a null pointer.
  return core_->setPropertyData(*state_, processID_, objectID, *address, qualifierDataSize,
                                qualifierDataSize ? qualifierData : nullptr, dataSize, dataSize ? data : nullptr);
}

OSStatus ServerConnection::getCurrentTime(AudioObjectID deviceID, AudioTimeStamp* outTime) {
  if (!core_->running || !IsOpen(*state_)) return kAudioHardwareNotRunningError;
  if (!outTime) return kAudioHardwareIllegalOperationError;
  if (!core_->isDevice(deviceID)) return kAudioHardwareBadDeviceError;
  if (core_->io && core_->io->currentTime(deviceID, outTime)) return kAudioHardwareNoError;
  *outTime = AudioTimeStamp{};
  outTime->mSampleTime = 0;
  // Reached when the engine has no time for the device, for instance because no IO runs. The
  // answer pairs sample time 0 with the present host time at a rate scalar of exactly 1.
  outTime->mHostTime = dispatch::HostTimeNanos();
  outTime->mRateScalar = 1.0;
  outTime->mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
  return kAudioHardwareNoError;
}

OSStatus ServerConnection::createIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc, void* clientData,
                                          AudioDeviceIOProcID* outProcID) {
  // Cleared before any check, so the caller holds a null procedure ID after every kind of failure.
  if (outProcID) *outProcID = nullptr;
  if (!proc || !outProcID) return kAudioHardwareIllegalOperationError;
  return core_->ioProcCall(*state_, deviceID, [&](IOEngine& io, UInt32 client) {
    return io.createIOProcID(client, deviceID, proc, clientData, outProcID);
  });
}

OSStatus ServerConnection::destroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  return core_->ioProcCall(*state_, deviceID,
                           [&](IOEngine& io, UInt32 client) { return io.destroyIOProcID(client, deviceID, procID); });
}

OSStatus ServerConnection::startIO(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  return core_->ioProcCall(*state_, deviceID,
                           [&](IOEngine& io, UInt32 client) { return io.start(client, deviceID, procID); });
}

OSStatus ServerConnection::stopIO(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  return core_->ioProcCall(*state_, deviceID,
                           [&](IOEngine& io, UInt32 client) { return io.stop(client, deviceID, procID); });
}

OSStatus ServerConnection::attachIO(AudioObjectID deviceID, int* outMemfd, UInt32* outSize) {
  // Both outputs are set to "nothing attached" before the call, and filled in only when the engine
  // reports success.
  if (!outMemfd || !outSize) return kAudioHardwareIllegalOperationError;
  *outMemfd = -1;
  *outSize = 0;
  return core_->ioProcCall(*state_, deviceID, [&](IOEngine& io, UInt32 client) {
    IOEngine::Attachment a;
    OSStatus status = io.attachRemote(client, deviceID, &a);
    if (status == kAudioHardwareNoError) {
      *outMemfd = a.memfd;
      *outSize = a.size;
    }
    return status;
  });
}

OSStatus ServerConnection::startRemoteIO(AudioObjectID deviceID) {
  return core_->ioProcCall(*state_, deviceID,
                           [&](IOEngine& io, UInt32 client) { return io.startRemote(client, deviceID); });
}

OSStatus ServerConnection::stopRemoteIO(AudioObjectID deviceID) {
  return core_->ioProcCall(*state_, deviceID,
                           [&](IOEngine& io, UInt32 client) { return io.stopRemote(client, deviceID); });
}

OSStatus ServerConnection::detachIO(AudioObjectID deviceID) {
  return core_->ioProcCall(*state_, deviceID,
                           [&](IOEngine& io, UInt32 client) { return io.detachRemote(client, deviceID); });
}

UInt64 ServerConnection::remoteLateCycles(AudioObjectID deviceID) {
  return core_->io ? core_->io->lateCycles(clientID_, deviceID) : 0;
}

OSStatus ServerCore::ioProcCall(ServerConnection::State& connection, AudioObjectID deviceID,
                                const std::function<OSStatus(IOEngine&, UInt32 clientID)>& call) {
  // The common gate for IO calls: the server runs, the connection is open, the engine exists, the
  // ID is a device, and the client is known to the device's plug-in. Only then does the engine
  // call itself run.
  if (!running || !IsOpen(connection) || !io) return kAudioHardwareNotRunningError;
  // Needed besides resolve, which also accepts streams, controls and plug-in objects.
  if (!isDevice(deviceID)) return kAudioHardwareBadDeviceError;
  Target target;
  // The device may have vanished since the check above, and then counts as a bad device too.
  if (!resolve(deviceID, connection.info.mProcessID, &target) || target.system) return kAudioHardwareBadDeviceError;
  target.device = deviceID;
  ensureDeviceClient(connection, target);
  return call(*io, connection.info.mClientID);
}

// ---------------------------------------------------------------------------
// Client calls.

Boolean ServerCore::hasProperty(ServerConnection::State& connection, pid_t pid, AudioObjectID objectID,
                                const AudioObjectPropertyAddress& address) {
  Target target;
  if (!resolve(objectID, pid, &target)) return false;
  if (target.system) return systemHasProperty(address);
  // Even a mere question about a property registers the client, so the plug-in knows the client
  // before it sees the first call on the device made in its name.
  ensureDeviceClient(connection, target);
  if (serverAnswers(target, objectID, pid, address)) return true;
  return target.plugIn->table().HasProperty(target.plugIn->driver, target.objectInPlugIn, pid, &address);
}

OSStatus ServerCore::isPropertySettable(ServerConnection::State& connection, pid_t pid, AudioObjectID objectID,
                                        const AudioObjectPropertyAddress& address, Boolean* outIsSettable) {
  Target target;
  if (!resolve(objectID, pid, &target)) return kAudioHardwareBadObjectError;
  if (target.system) {
    // Tells an unknown property from one that exists but is read-only; the latter succeeds with
    // "not settable".
    if (!systemHasProperty(address)) return kAudioHardwareUnknownPropertyError;
    *outIsSettable = address.mSelector == kAudioHardwarePropertyDefaultInputDevice ||
                     address.mSelector == kAudioHardwarePropertyDefaultOutputDevice;
    return kAudioHardwareNoError;
  }
  ensureDeviceClient(connection, target);
  if (serverAnswers(target, objectID, pid, address)) {
    *outIsSettable = address.mSelector == kAudioDevicePropertyBufferFrameSize;
    return kAudioHardwareNoError;
  }
  // The plug-in writes to a local, so the caller's variable stays untouched on an error. On
  // success any nonzero value becomes 1.
  Boolean settable = false;
  OSStatus status = target.plugIn->table().IsPropertySettable(target.plugIn->driver, target.objectInPlugIn, pid,
                                                              &address, &settable);
  if (status == kAudioHardwareNoError) *outIsSettable = settable ? 1 : 0;
  return status;
}

OSStatus ServerCore::getPropertyDataSize(ServerConnection::State& connection, pid_t pid, AudioObjectID objectID,
                                         const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                                         const void* qualifierData, UInt32* outDataSize) {
  Target target;
  if (!resolve(objectID, pid, &target)) return kAudioHardwareBadObjectError;
  if (target.system) return systemGetPropertyDataSize(address, outDataSize);
  ensureDeviceClient(connection, target);
  if (serverAnswers(target, objectID, pid, address))
    return ServerDevicePropertySize(target.plugIn->driver, objectID, address, outDataSize);
  UInt32 size = 0;
  OSStatus status = target.plugIn->table().GetPropertyDataSize(target.plugIn->driver, target.objectInPlugIn, pid,
                                                               &address, qualifierDataSize, qualifierData, &size);
  if (status == kAudioHardwareNoError) *outDataSize = size;
  return status;
}

OSStatus ServerCore::getPropertyData(ServerConnection::State& connection, pid_t pid, AudioObjectID objectID,
                                     const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                                     const void* qualifierData, UInt32* ioDataSize, void* outData) {
  Target target;
  if (!resolve(objectID, pid, &target)) return kAudioHardwareBadObjectError;
  if (target.system) return systemGetPropertyData(pid, address, ioDataSize, outData);
  ensureDeviceClient(connection, target);
  if (serverAnswers(target, objectID, pid, address))
    return ServerDevicePropertyData(target.plugIn->driver, objectID, address,
                                    io ? io->keptBufferFrameSize(objectID) : 0, ioDataSize, outData);
  // The plug-in writes into the server's own buffer; only what fits the
  // caller's buffer is copied out.
  const UInt32 capacity = *ioDataSize;
  // Most answers are a few bytes: those need no allocation.
  unsigned char small[256];
  // A request of 256 bytes still uses the stack buffer; one of 257 allocates. The vector must stay
  // in scope as long as data points into it.
  std::vector<unsigned char> large(capacity > sizeof small ? capacity : 0);
  unsigned char* const data = capacity > sizeof small ? large.data() : small;
  // Translations and in-place conversions read their input from the
  // caller's buffer, so the plug-in starts from a copy of it.
  if (capacity > 0 && outData != nullptr) std::memcpy(data, outData, capacity);
  UInt32 outSize = 0;
  OSStatus status = target.plugIn->table().GetPropertyData(target.plugIn->driver, target.objectInPlugIn, pid,
                                                           &address, qualifierDataSize, qualifierData, capacity,
                                                           &outSize, data);
  // On an error neither the caller's buffer nor its size changes.
  if (status != kAudioHardwareNoError) return status;
  if (outSize > capacity) {
    if (!warnedOversize_.exchange(true))
      Log("plug-in " + target.plugIn->bundleID + " answered " + std::to_string(outSize) + " bytes for '" +
          FourCCString(address.mSelector) + "' into a buffer of " + std::to_string(capacity) +
          "; the answer is cut to the buffer");
    outSize = capacity;
  }
  // A plug-in's objects name the plug-in as their owner by its own ID 1.
  if (address.mSelector == kAudioObjectPropertyOwner && outSize >= sizeof(AudioObjectID)) {
    // Clients know the plug-in object by its server ID, so the plug-in's own 1 is replaced, which
    // for a client would mean the system object. memcpy is used because the byte buffer makes no
    // promise of alignment.
    AudioObjectID owner;
    std::memcpy(&owner, data, sizeof owner);
    if (owner == kAudioObjectPlugInObject) {
      owner = target.plugIn->serverID;
      std::memcpy(data, &owner, sizeof owner);
    }
  }
  std::memcpy(outData, data, outSize);
  *ioDataSize = outSize;
  return kAudioHardwareNoError;
}

OSStatus ServerCore::setPropertyData(ServerConnection::State& connection, pid_t pid, AudioObjectID objectID,
                                     const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                                     const void* qualifierData, UInt32 dataSize, const void* data) {
  Target target;
  if (!resolve(objectID, pid, &target)) return kAudioHardwareBadObjectError;
  if (target.system) {
    // The system output default has no setter of its own: it follows the output default and is
    // answered as read-only.
    if (address.mSelector == kAudioHardwarePropertyDefaultInputDevice ||
        address.mSelector == kAudioHardwarePropertyDefaultOutputDevice)
      return setDefaultDevice(pid, address.mSelector == kAudioHardwarePropertyDefaultInputDevice, dataSize, data);
    // A known property that cannot be set is an illegal operation; others are unknown properties.
    return systemHasProperty(address) ? kAudioHardwareIllegalOperationError : kAudioHardwareUnknownPropertyError;
  }
  ensureDeviceClient(connection, target);
  if (serverAnswers(target, objectID, pid, address)) {
    if (address.mSelector != kAudioDevicePropertyBufferFrameSize) return kAudioHardwareUnknownPropertyError;
    return setKeptBufferFrameSize(objectID, dataSize, data);
  }
  PlugInStorage& storage = *target.plugIn->storage;
  // Compared after the set to see whether this plug-in stored anything meanwhile, so that an older
  // write failure is not blamed on a set that stored nothing.
  const std::uint64_t changesBefore = storage.changeCount();
  // A set of a device's nominal sample rate: what the device reports after
  // it is kept, never the rate asked for. The device is one by its UID
  // (it may not be listed yet).
  RateSet rateSet;
  Float64 rateBefore = 0;
  if (address.mSelector == kAudioDevicePropertyNominalSampleRate && dataSize == sizeof(Float64)) {
    // Read before the set. An empty UID switches off all the rate keeping below, since the rate
    // could not be matched to the device later.
    rateSet.uid = deviceUID(pid, objectID);
    rateSet.device = objectID;
    // If the rate cannot be read, rateBefore stays 0. Any valid rate found afterwards then counts
    // as a change, because readNominalSampleRate accepts only positive ones.
    if (!rateSet.uid.empty()) readNominalSampleRate(target.plugIn, target.objectInPlugIn, pid, &rateBefore);
  }
  OSStatus status = kAudioHardwareNoError;
  {
    // Opened for every set, with null unless this is a rate set. It closes before the result is
    // judged, so requests made by later calls on this thread are not counted.
    RateSetScope scope(rateSet.uid.empty() ? nullptr : &rateSet);
    status = target.plugIn->table().SetPropertyData(target.plugIn->driver, target.objectInPlugIn, pid, &address,
                                                    qualifierDataSize, qualifierData, dataSize, data);
  }
  if (status == kAudioHardwareNoError && !rateSet.uid.empty() && !rateSet.changeRequested) {
    // Taken (or refused) at once: the rate the device runs at now tells.
    Float64 requested = 0, after = 0;
    std::memcpy(&requested, data, sizeof requested);
    // Take a device at 44100. Asked for 48000 and reporting 48000, it keeps 48000. Asked for 50000
    // and settling on 48000, it keeps 48000, as the rate moved. Asked for 48000 but still at
    // 44100, it took nothing and the earlier kept rate stays.
    if (readNominalSampleRate(target.plugIn, target.objectInPlugIn, pid, &after) &&
        (after == requested || after != rateBefore)) {
      keepNominalSampleRate(rateSet.uid, after);
    } else {
      Log("device " + rateSet.uid + " did not take the sample rate " + std::to_string(requested) +
          "; its kept rate stays");
    }
  }
  // What the set stored is on disk before the client hears the answer; the
  // plug-in's own stores on its threads reach the file a moment later.
  if (!storage.flush() && status == kAudioHardwareNoError && storage.changeCount() != changesBefore) {
    // The plug-in took the value and keeps what it stored, for a later
    // rewrite; the client learns that it is not on disk.
    Log("a set of '" + FourCCString(address.mSelector) + "' on object " + std::to_string(objectID) +
        " stored settings that the storage file of " + target.plugIn->bundleID +
        " cannot take now; the set answers an error and the settings wait for the next rewrite");
    return kAudioHardwareUnspecifiedError;
  }
  return status;
}

OSStatus ServerCore::setKeptBufferFrameSize(AudioObjectID device, UInt32 dataSize, const void* data) {
  UInt32 frames = 0;
  OSStatus status = ServerCheckBufferFrameSize(dataSize, data, &frames);
  // Without an engine there is nowhere to keep the size, so the result of the check alone is
  // returned.
  if (status != kAudioHardwareNoError || !io) return status;
  // The last write wins; every client hears of it.
  io->keepBufferFrameSize(device, frames);
  auto self = shared_from_this();
  dispatch_async(notificationQueue, [self, device] {
    if (!self->running) return;
    std::vector<AudioObjectPropertyAddress> changed;
    // The server answers this property by the device, so listeners in each of the three scopes are
    // told.
    for (AudioObjectPropertyScope scope :
         {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput})
      changed.push_back({kAudioDevicePropertyBufferFrameSize, scope, kAudioObjectPropertyElementMain});
    self->deliver(device, changed);
  });
  return kAudioHardwareNoError;
}

// ---------------------------------------------------------------------------
// The system object.

Boolean ServerCore::systemHasProperty(const AudioObjectPropertyAddress& address) const {
  // The selector alone decides; scope and element are ignored for the system object. The size and
  // data switches below must cover the same selectors as this list.
  switch (address.mSelector) {
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioHardwarePropertyDevices:
    case kAudioHardwarePropertyDefaultInputDevice:
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
    case kAudioHardwarePropertyPlugInList:
    case kAudioHardwarePropertyTranslateUIDToDevice:
      return true;
    default:
      return false;
  }
}

OSStatus ServerCore::systemGetPropertyDataSize(const AudioObjectPropertyAddress& address,
                                               UInt32* outDataSize) const {
  // Converts a number of objects to bytes: three devices give 12.
  const auto n = [](std::size_t count) { return static_cast<UInt32>(count * sizeof(AudioObjectID)); };
  switch (address.mSelector) {
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyOwner:
    case kAudioHardwarePropertyDefaultInputDevice:
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
      *outDataSize = sizeof(UInt32);
      return kAudioHardwareNoError;
    case kAudioObjectPropertyOwnedObjects:
      *outDataSize = n(plugInObjectIDs().size() + deviceIDs().size());
      return kAudioHardwareNoError;
    case kAudioHardwarePropertyDevices:
      *outDataSize = n(deviceIDs().size());
      return kAudioHardwareNoError;
    case kAudioHardwarePropertyPlugInList:
      *outDataSize = n(plugInObjectIDs().size());
      return kAudioHardwareNoError;
    // The size of the translation record itself. The UID and the resulting device ID lie in
    // buffers the record points to.
    case kAudioHardwarePropertyTranslateUIDToDevice:
      *outDataSize = sizeof(AudioValueTranslation);
      return kAudioHardwareNoError;
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus ServerCore::systemGetPropertyData(pid_t pid, const AudioObjectPropertyAddress& address, UInt32* ioDataSize,
                                           void* outData) {
  // Answers one 32-bit value, which class IDs and object IDs both are. A buffer too small for it
  // is an error, unlike a list, which is cut.
  auto scalar = [&](UInt32 value) {
    if (*ioDataSize < sizeof value) return kAudioHardwareBadPropertySizeError;
    std::memcpy(outData, &value, sizeof value);
    *ioDataSize = sizeof value;
    return kAudioHardwareNoError;
  };
  // Copies as many whole IDs as fit. With three devices and a buffer of 8 bytes the client gets
  // two IDs and a size of 8. This also covers a list that grew after its size was asked.
  auto list = [&](const std::vector<AudioObjectID>& ids) {
    std::size_t count = std::min<std::size_t>(ids.size(), *ioDataSize / sizeof(AudioObjectID));
    if (count) std::memcpy(outData, ids.data(), count * sizeof(AudioObjectID));
    *ioDataSize = static_cast<UInt32>(count * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
  };
  switch (address.mSelector) {
    case kAudioObjectPropertyClass:
      return scalar(kAudioSystemObjectClassID);
    case kAudioObjectPropertyBaseClass:
      return scalar(kAudioObjectClassID);
    case kAudioObjectPropertyOwner:
      return scalar(kAudioObjectUnknown);
    case kAudioHardwarePropertyDefaultInputDevice:
      return scalar(defaultDevice(pid, true));
    case kAudioHardwarePropertyDefaultOutputDevice:
    case kAudioHardwarePropertyDefaultSystemOutputDevice:
      return scalar(defaultDevice(pid, false));
    case kAudioObjectPropertyOwnedObjects: {
      // Plug-in objects first, then devices, to the same total that systemGetPropertyDataSize
      // counts.
      auto ids = plugInObjectIDs();
      for (AudioObjectID d : deviceIDs()) ids.push_back(d);
      return list(ids);
    }
    case kAudioHardwarePropertyDevices:
      return list(deviceIDs());
    case kAudioHardwarePropertyPlugInList:
      return list(plugInObjectIDs());
    case kAudioHardwarePropertyTranslateUIDToDevice: {
      if (!IsAudioValueTranslationSize(*ioDataSize)) return kAudioHardwareBadPropertySizeError;
      auto* translation = static_cast<AudioValueTranslation*>(outData);
      // The input must be exactly one string reference, and the output must have room for at least
      // one object ID.
      if (!translation->mInputData || translation->mInputDataSize != sizeof(CFStringRef) ||
          !translation->mOutputData || translation->mOutputDataSize < sizeof(AudioObjectID))
        return kAudioHardwareIllegalOperationError;
      CFStringRef uid = *static_cast<CFStringRef*>(translation->mInputData);
      // An unknown UID is no error: the call succeeds and the answer is kAudioObjectUnknown. The
      // same goes for an input that is not a string.
      AudioObjectID device = kAudioObjectUnknown;
      if (uid && CFGetTypeID(uid) == CFStringGetTypeID()) device = translateUID(pid, uid);
      std::memcpy(translation->mOutputData, &device, sizeof device);
      translation->mOutputDataSize = sizeof device;
      return kAudioHardwareNoError;
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

AudioObjectID ServerCore::translateUID(pid_t pid, CFStringRef uid) {
  std::vector<std::pair<std::shared_ptr<PlugIn>, AudioObjectID>> devices;
  {
    std::lock_guard lock(mutex);
    for (auto& p : plugIns_)
      for (AudioObjectID d : p->devices) devices.emplace_back(p, d);
  }
  // Devices are asked one after the other in load order, so with a UID used twice the first device
  // wins. A device that fails to answer is passed over.
  AudioObjectPropertyAddress address = GlobalAddress(kAudioDevicePropertyDeviceUID);
  for (auto& [p, d] : devices) {
    CFStringRef deviceUID = nullptr;
    UInt32 outSize = 0;
    if (p->table().GetPropertyData(p->driver, d, pid, &address, 0, nullptr, sizeof deviceUID, &outSize,
                                   &deviceUID) != kAudioHardwareNoError ||
        outSize != sizeof deviceUID || !deviceUID)
      continue;
    bool same = CFGetTypeID(deviceUID) == CFStringGetTypeID() && CFEqual(deviceUID, uid);
    // The property hands over a reference with the string, so it is released before the loop goes
    // on or returns.
    CFRelease(deviceUID);
    if (same) return d;
  }
  return kAudioObjectUnknown;
}

bool ServerCore::hasStreams(pid_t pid, AudioObjectID device, bool input) {
  Target target;
  // Rules out anything not in a device list, including kAudioObjectUnknown, before the plug-in is
  // asked.
  if (device == kAudioObjectSystemObject || !isDevice(device) || !resolve(device, pid, &target) || !target.plugIn)
    return false;
  AudioObjectPropertyAddress address{kAudioDevicePropertyStreams,
                                     input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput,
                                     kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  // The size is enough to tell: room for one ID means at least one stream in that direction, so
  // the list itself is not read.
  return target.plugIn->table().GetPropertyDataSize(target.plugIn->driver, target.objectInPlugIn, pid, &address, 0,
                                                    nullptr, &size) == kAudioHardwareNoError &&
         size >= sizeof(AudioObjectID);
}

// Goes through resolve, so it also works for a device the plug-in serves but does not list yet. An
// empty result stands for all failures: unknown object, system object, no UID, or a UID that is
// not a string.
std::string ServerCore::deviceUID(pid_t pid, AudioObjectID device) {
  Target target;
  if (!resolve(device, pid, &target) || !target.plugIn) return {};
  AudioObjectPropertyAddress address = GlobalAddress(kAudioDevicePropertyDeviceUID);
  CFStringRef uid = nullptr;
  UInt32 outSize = 0;
  if (target.plugIn->table().GetPropertyData(target.plugIn->driver, target.objectInPlugIn, pid, &address, 0, nullptr,
                                             sizeof uid, &outSize, &uid) != kAudioHardwareNoError ||
      outSize != sizeof uid || !uid)
    return {};
  std::string text = CFGetTypeID(uid) == CFStringGetTypeID() ? cf::ToStdString(uid) : std::string();
  CFRelease(uid);
  return text;
}

namespace {
// Indexed like defaultUIDs_: 0 is output, 1 is input. They are also the keys in the file, so
// changing one would lose the choices already stored.
constexpr const char* kDefaultDeviceKeys[2] = {"output", "input"};
}  // namespace

void ServerCore::takeDefaultDevices(CFDictionaryRef contents, bool late) {
  bool changed = false;
  {
    std::lock_guard lock(defaultsMutex_);
    bool ours = false;
    for (int i = 0; i < 2; ++i) {
      // A default a client chose while the file could not be read stands.
      if (late && defaultsSetThisRun_[i]) {
        // The file just read lacks this client's choice, so it must be written again once the
        // merge is done.
        ours = true;
        continue;
      }
      cf::CFPtr<CFStringRef> key(cf::CreateString(kDefaultDeviceKeys[i]));
      CFTypeRef uid = CFDictionaryGetValue(contents, key.get());
      // A missing or malformed entry leaves the value in memory as it is.
      if (!uid || CFGetTypeID(uid) != CFStringGetTypeID()) continue;
      std::string text = cf::ToStdString(static_cast<CFStringRef>(uid));
      changed = changed || text != defaultUIDs_[i];
      defaultUIDs_[i] = std::move(text);
    }
    if (late && ours) defaultsFile_->changed();
  }
  // Read late: the clients hear of the defaults it brought back.
  auto self = weak_from_this().lock();
  // On the first load clients cannot be listening yet, and the core has no shared owner. A notice
  // is due only when a late read really altered a default.
  if (!late || !changed || !self) return;
  dispatch_async(notificationQueue, [self] {
    if (!self->running) return;
    self->deliver(kAudioObjectSystemObject, {GlobalAddress(kAudioHardwarePropertyDefaultInputDevice),
                                             GlobalAddress(kAudioHardwarePropertyDefaultOutputDevice),
                                             GlobalAddress(kAudioHardwarePropertyDefaultSystemOutputDevice)});
  });
}

cf::CFPtr<CFDictionaryRef> ServerCore::defaultDevicesSnapshot() {
  cf::CFPtr<CFMutableDictionaryRef> kept(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  std::lock_guard lock(defaultsMutex_);
  for (int i = 0; i < 2; ++i) {
    // A direction without a choice is left out of the file, so reading it back leaves that default
    // unset.
    if (defaultUIDs_[i].empty()) continue;
    cf::CFPtr<CFStringRef> key(cf::CreateString(kDefaultDeviceKeys[i]));
    cf::CFPtr<CFStringRef> value(cf::CreateString(defaultUIDs_[i]));
    CFDictionarySetValue(kept.get(), key.get(), value.get());
  }
  // Passes the one reference on under the immutable type; nothing is copied.
  return cf::CFPtr<CFDictionaryRef>(kept.release());
}

AudioObjectID ServerCore::defaultDevice(pid_t pid, bool input) {
  std::string kept;
  {
    std::lock_guard lock(defaultsMutex_);
    // Copied so that the plug-in calls below run without the lock.
    kept = defaultUIDs_[input ? 1 : 0];
  }
  const auto devices = deviceIDs();
  if (!kept.empty()) {
    for (AudioObjectID d : devices)
      if (hasStreams(pid, d, input) && deviceUID(pid, d) == kept) return d;
  }
  // The fallback is not stored. If the kept device is unplugged, another one stands in, and when
  // the kept one returns it is the default again.
  for (AudioObjectID d : devices)
    if (hasStreams(pid, d, input)) return d;
  return kAudioObjectUnknown;
}

OSStatus ServerCore::setDefaultDevice(pid_t pid, bool input, UInt32 dataSize, const void* data) {
  if (dataSize != sizeof(AudioObjectID) || !data) return kAudioHardwareBadPropertySizeError;
  AudioObjectID device = kAudioObjectUnknown;
  std::memcpy(&device, data, sizeof device);
  // The device must be listed and have streams in this direction; an output-only device cannot
  // become the default input.
  if (!hasStreams(pid, device, input)) return kAudioHardwareIllegalOperationError;
  const std::string uid = deviceUID(pid, device);
  // Without a UID the choice could not be recognized in the next run, so it is refused rather than
  // held for this run alone.
  if (uid.empty()) return kAudioHardwareIllegalOperationError;
  {
    std::lock_guard lock(defaultsMutex_);
    defaultUIDs_[input ? 1 : 0] = uid;
    // From here on a late read of the file leaves this direction alone.
    defaultsSetThisRun_[input ? 1 : 0] = true;
    defaultsFile_->changed();
  }
  // On disk before the answer when it can be; otherwise written again
  // until it lands.
  defaultsFile_->flush();
  std::vector<AudioObjectPropertyAddress> changed{
      GlobalAddress(input ? kAudioHardwarePropertyDefaultInputDevice : kAudioHardwarePropertyDefaultOutputDevice)};
  // The system output default is answered with the output default, so it changes along with it. An
  // input change touches neither.
  if (!input) changed.push_back(GlobalAddress(kAudioHardwarePropertyDefaultSystemOutputDevice));
  auto self = shared_from_this();
  dispatch_async(notificationQueue, [self, changed] {
    if (self->running) self->deliver(kAudioObjectSystemObject, changed);
  });
  return kAudioHardwareNoError;
}

// ---------------------------------------------------------------------------
// Nominal sample rates kept by device UID.

void ServerCore::takeSampleRates(CFDictionaryRef contents, bool late) {
  // The file lists the devices least recently set first.
  std::vector<std::pair<std::string, Float64>> read;
  const CFIndex count = CFDictionaryGetCount(contents);
  std::vector<const void*> keys(static_cast<std::size_t>(count)), values(static_cast<std::size_t>(count));
  CFDictionaryGetKeysAndValues(contents, keys.data(), values.data());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto key = static_cast<CFTypeRef>(keys[i]);
    auto value = static_cast<CFTypeRef>(values[i]);
    // Entries of the wrong type are skipped one by one, so a damaged entry does not cost the
    // others.
    if (!key || !value || CFGetTypeID(key) != CFStringGetTypeID() || CFGetTypeID(value) != CFNumberGetTypeID())
      continue;
    Float64 rate = 0;
    // A rate that is no positive finite number is left out, not set.
    if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &rate) || !std::isfinite(rate) ||
        rate <= 0)
      continue;
    read.emplace_back(cf::ToStdString(static_cast<CFStringRef>(key)), rate);
  }
  std::set<std::string> fromFile;
  {
    std::lock_guard lock(ratesMutex_);
    // Read late: what clients set since the start stands, as the latest.
    std::vector<std::pair<std::string, Float64>> merged;
    for (auto& entry : read) {
      // Say the file holds A and B, and a client has set B in this run. A is taken from the file,
      // B is passed over here and appended below with the client's rate, as the more recent entry.
      // On the first load the set is empty and the file's entries are all taken.
      if (ratesSetThisRun_.count(entry.first)) continue;
      fromFile.insert(entry.first);
      merged.push_back(std::move(entry));
    }
    for (auto& entry : keptRates_)
      if (ratesSetThisRun_.count(entry.first)) merged.push_back(std::move(entry));
    // The front holds the oldest entries, so those go: of 70 merged entries the first 6 are
    // dropped.
    if (merged.size() > kMaxKeptRates) merged.erase(merged.begin(), merged.end() - kMaxKeptRates);
    keptRates_ = std::move(merged);
    if (late && !ratesSetThisRun_.empty()) ratesFile_->changed();
  }
  // Read late: the devices there take the rates it brought back, as they
  // would have when they appeared (those a client set meanwhile keep
  // theirs).
  auto self = weak_from_this().lock();
  // fromFile holds just the UIDs whose rate came from the file. With none of those there is
  // nothing to set on the devices.
  if (!late || fromFile.empty() || !self) return;
  // Done later on the notification queue because restoring calls into plug-ins and takes
  // ratesMutex_ again.
  dispatch_async(notificationQueue, [self, fromFile] {
    if (!self->running) return;
    std::vector<std::shared_ptr<PlugIn>> plugIns;
    {
      std::lock_guard lock(self->mutex);
      plugIns = self->plugIns_;
    }
    for (auto& p : plugIns) {
      std::vector<AudioObjectID> devices;
      {
        std::lock_guard lock(self->mutex);
        devices = p->devices;
      }
      self->restoreNominalSampleRates(p, devices, &fromFile);
    }
  });
}

cf::CFPtr<CFDictionaryRef> ServerCore::sampleRatesSnapshot() {
  cf::CFPtr<CFMutableDictionaryRef> kept(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  std::lock_guard lock(ratesMutex_);
  for (const auto& [uid, rate] : keptRates_) {
    cf::CFPtr<CFStringRef> key(cf::CreateString(uid));
    cf::CFPtr<CFNumberRef> value(CFNumberCreate(nullptr, kCFNumberFloat64Type, &rate));
    CFDictionarySetValue(kept.get(), key.get(), value.get());
  }
  return cf::CFPtr<CFDictionaryRef>(kept.release());
}

bool ServerCore::readNominalSampleRate(const std::shared_ptr<PlugIn>& plugIn, AudioObjectID objectInPlugIn, pid_t pid,
                                       Float64* rate) {
  const AudioObjectPropertyAddress address = GlobalAddress(kAudioDevicePropertyNominalSampleRate);
  auto& t = plugIn->table();
  // A device without the property is reported as unreadable, and so is an answer of the wrong size
  // or one that is not a positive finite number. The output is written only on success.
  if (!t.HasProperty(plugIn->driver, objectInPlugIn, pid, &address)) return false;
  Float64 value = 0;
  UInt32 size = 0;
  if (t.GetPropertyData(plugIn->driver, objectInPlugIn, pid, &address, 0, nullptr, sizeof value, &size, &value) !=
          kAudioHardwareNoError ||
      size != sizeof value || !std::isfinite(value) || value <= 0)
    return false;
  *rate = value;
  return true;
}

void ServerCore::keepNominalSampleRate(const std::string& uid, Float64 rate) {
  {
    std::lock_guard lock(ratesMutex_);
    // Noted before the early return below: a client that sets the rate already kept has still made
    // a choice that a late read must respect.
    ratesSetThisRun_.insert(uid);
    auto it = std::find_if(keptRates_.begin(), keptRates_.end(), [&](const auto& e) { return e.first == uid; });
    // Set again: the most recent now.
    if (it != keptRates_.end() && it->second == rate && it + 1 == keptRates_.end()) return;
    if (it != keptRates_.end()) keptRates_.erase(it);
    keptRates_.emplace_back(uid, rate);
    // With 64 devices kept, a new 65th pushes out the one set longest ago.
    if (keptRates_.size() > kMaxKeptRates) keptRates_.erase(keptRates_.begin(), keptRates_.end() - kMaxKeptRates);
    ratesFile_->changed();
  }
  // Outside the lock, because the snapshot that supplies the file's contents takes it.
  ratesFile_->flush();
}

void ServerCore::rateChangeQueued(const std::string& uid) {
  std::lock_guard lock(ratesMutex_);
  ratesInFlight_.insert(uid);
}

void ServerCore::rateChangePerformed(const std::shared_ptr<PlugIn>& plugIn, AudioObjectID device,
                                     const std::string& uid, bool performed) {
  Float64 rate = 0;
  // The rate is read from the device after the change, in the server's own name, as the client's
  // call has long returned. It is not read after a failed change.
  const bool read = performed && readNominalSampleRate(plugIn, device, ::getpid(), &rate);
  {
    std::lock_guard lock(ratesMutex_);
    // Erasing by iterator removes one mark; erasing by value would also remove those of other sets
    // still waiting for the same device.
    if (auto it = ratesInFlight_.find(uid); it != ratesInFlight_.end()) ratesInFlight_.erase(it);
  }
  if (read) {
    keepNominalSampleRate(uid, rate);
  } else {
    Log("device " + uid + " did not take the sample rate a client set; its kept rate stays");
  }
}

// Sets the kept rate on the given devices through the plug-in directly. It opens no RateSetScope,
// so a configuration change this triggers is not recorded as a client's set.
void ServerCore::restoreNominalSampleRates(const std::shared_ptr<PlugIn>& plugIn,
                                           const std::vector<AudioObjectID>& appeared,
                                           const std::set<std::string>* only) {
  const pid_t self = ::getpid();
  const AudioObjectPropertyAddress address = GlobalAddress(kAudioDevicePropertyNominalSampleRate);
  for (AudioObjectID device : appeared) {
    const std::string uid = deviceUID(self, device);
    // The optional filter serves the late read, where devices are already running and only those
    // whose rate came from the file may be touched.
    if (uid.empty() || (only && !only->count(uid))) continue;
    Float64 rate = 0;
    {
      std::lock_guard lock(ratesMutex_);
      // A client's set on its way to the device comes after this and wins.
      if (ratesInFlight_.count(uid)) continue;
      auto it = std::find_if(keptRates_.begin(), keptRates_.end(), [&](const auto& e) { return e.first == uid; });
      if (it == keptRates_.end()) continue;
      // Copied out, so the plug-in is called without the lock. It may request a configuration
      // change or post notices from inside the set.
      rate = it->second;
    }
    auto& t = plugIn->table();
    Target target;
    if (!resolve(device, self, &target) || !target.plugIn) continue;
    if (!t.HasProperty(plugIn->driver, target.objectInPlugIn, self, &address)) continue;
    const OSStatus status =
        t.SetPropertyData(plugIn->driver, target.objectInPlugIn, self, &address, 0, nullptr, sizeof rate, &rate);
    if (status != kAudioHardwareNoError)
      Log("device " + uid + " did not take its kept sample rate " + std::to_string(rate) + ": " +
          FourCCString(static_cast<FourCharCode>(status)));
  }
}

// ---------------------------------------------------------------------------
// The public face.

AudioServer::AudioServer() : AudioServer(Options{}) {}

AudioServer::AudioServer(Options options)
    : core_(std::make_shared<ServerCore>(options.stateDirectory.empty() ? DefaultStateDirectory()
                                                                        : options.stateDirectory)) {
  // The core owns the engine and the engine owns this callback, so a strong pointer here would
  // keep all three alive for ever.
  std::weak_ptr<ServerCore> weak = core_;
  IOEngine::Settings settings;
  settings.realTime = options.realTimeIO;
  settings.bufferFrameSize = options.ioBufferFrameSize;
  core_->io = std::make_unique<IOEngine>(
      [weak](AudioObjectID device, IOEngine::Driver* out) {
        auto core = weak.lock();
        // isDevice takes the core's mutex itself, so it must run before the lock on the next line.
        // It also keeps streams and controls out, which have routes as well.
        if (!core || !core->isDevice(device)) return false;
        std::lock_guard lock(core->mutex);
        auto it = core->routes_.find(device);
        if (it == core->routes_.end() || !it->second.plugIn) return false;
        // A shared owner goes out with the raw driver reference, so the plug-in record lives as
        // long as the engine keeps the pair.
        out->owner = it->second.plugIn;
        out->ref = it->second.plugIn->driver;
        return true;
      },
      settings);
}

// Connections hold the core too, so it may live on after this. Shutting down explicitly makes
// their later calls answer "not running" instead of working on without a server.
AudioServer::~AudioServer() { core_->shutdown(); }

bool AudioServer::loadPlugIn(const std::string& bundlePath) { return core_->loadPlugIn(bundlePath); }

std::size_t AudioServer::loadPlugInsFromDirectory(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      // The suffix has 7 characters, and the name must be longer than that, so an entry called
      // just ".driver" is passed over.
      if (name.size() > 7 && name.compare(name.size() - 7, 7, ".driver") == 0) names.push_back(name);
    }
    ::closedir(dir);
  } else {
    Log("cannot read the plug-in directory " + directory + ": " + std::strerror(errno));
    return 0;
  }
  // Directory order is not defined. Sorting makes the load order repeatable, and with it the
  // server IDs, the order of the devices and which plug-in wins a disputed object ID.
  std::sort(names.begin(), names.end());
  std::size_t loaded = 0;
  for (auto& name : names)
    if (loadPlugIn(directory + "/" + name)) ++loaded;
  return loaded;
}

std::vector<AudioObjectID> AudioServer::plugInObjectIDs() const { return core_->plugInObjectIDs(); }
std::vector<AudioObjectID> AudioServer::deviceIDs() const { return core_->deviceIDs(); }
std::string AudioServer::stateDirectory() const { return core_->stateDirectory; }

void AudioServer::flushStorage() {
  std::vector<std::shared_ptr<PlugIn>> plugIns;
  {
    std::lock_guard lock(core_->mutex);
    plugIns = core_->plugIns_;
  }
  // Writing files can take a while, so it is done on a copy of the list without the core's mutex.
  for (auto& p : plugIns) p->storage->flush();
  core_->ratesFile_->flush();
  core_->defaultsFile_->flush();
}

std::shared_ptr<ServerConnection> AudioServer::connect(pid_t processID, const std::string& bundleID) {
  return core_->connect(processID, bundleID);
}

void AudioServer::setConfigurationChangeHook(ConfigurationChangeHook hook) {
  std::lock_guard lock(core_->mutex);
  // Takes effect with the next configuration change; one already running keeps the hook it copied
  // at its start.
  core_->hook_ = std::move(hook);
}

dispatch_queue_t AudioServer::configurationQueue() const { return core_->configurationQueue; }

}  // namespace hal
