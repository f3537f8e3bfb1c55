// The transport that connects the client API to a server in this process.

#include "Internal.h"

namespace hal {

// The connection must not be null, as the methods below use it without a check. The transport
// keeps its own share, so the connection lives at least as long as the transport.
InProcessTransport::InProcessTransport(std::shared_ptr<ServerConnection> connection)
    : connection_(std::move(connection)) {}

// Only the members are released here; no explicit call clears the change sink or ends listening
// first.
InProcessTransport::~InProcessTransport() = default;

// The connection takes the address by pointer, so it gets the caller's own object, not a copy.
Boolean InProcessTransport::hasProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
  return connection_->hasProperty(objectID, &address);
}

OSStatus InProcessTransport::isPropertySettable(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                                Boolean* outIsSettable) {
  return connection_->isPropertySettable(objectID, &address, outIsSettable);
}

OSStatus InProcessTransport::getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                                 UInt32 qualifierDataSize, const void* qualifierData,
                                                 UInt32* outDataSize) {
  return connection_->getPropertyDataSize(objectID, &address, qualifierDataSize, qualifierData, outDataSize);
}

// The caller's ioDataSize pointer itself goes down, so a size the connection writes there reaches
// the caller directly, and its status is returned unchanged.
OSStatus InProcessTransport::getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                             UInt32 qualifierDataSize, const void* qualifierData,
                                             UInt32* ioDataSize, void* outData) {
  return connection_->getPropertyData(objectID, &address, qualifierDataSize, qualifierData, ioDataSize, outData);
}

OSStatus InProcessTransport::setPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                             UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                             const void* data) {
  return connection_->setPropertyData(objectID, &address, qualifierDataSize, qualifierData, dataSize, data);
}

OSStatus InProcessTransport::getCurrentTime(AudioObjectID deviceID, AudioTimeStamp* outTime) {
  return connection_->getCurrentTime(deviceID, outTime);
}

// The sink is moved on and not kept here, so changes do not pass through this object on their way
// to it.
void InProcessTransport::setChangeSink(ChangeSink sink) { connection_->setChangeSink(std::move(sink)); }

// There is no status to return, so a caller cannot learn from this call whether listening began.
void InProcessTransport::startListening(AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
  connection_->startListening(objectID, address);
}

void InProcessTransport::stopListening(AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
  connection_->stopListening(objectID, address);
}

// Proc and clientData stay plain pointers, which works because client and server share one address
// space.
OSStatus InProcessTransport::createIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc, void* clientData,
                                            AudioDeviceIOProcID* outProcID) {
  return connection_->createIOProcID(deviceID, proc, clientData, outProcID);
}

OSStatus InProcessTransport::destroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  return connection_->destroyIOProcID(deviceID, procID);
}

// A null procID is passed on unfiltered; IOEngine takes it as a start without a proc, counted per
// client, so each one needs its own stop.
OSStatus InProcessTransport::startIOProc(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  return connection_->startIO(deviceID, procID);
}

OSStatus InProcessTransport::stopIOProc(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  return connection_->stopIO(deviceID, procID);
}

// The server must not be null. The process ID is the caller's choice, while the bundle identifier
// is looked up here.
std::shared_ptr<InProcessTransport> InstallInProcessTransport(const std::shared_ptr<AudioServer>& server,
                                                              pid_t processID) {
  // Connecting comes first, so the transport already has its connection when it becomes the
  // client's transport.
  auto transport = std::make_shared<InProcessTransport>(server->connect(processID, ClientBundleIdentifier()));
  SetClientTransport(transport);
  return transport;
}

}  // namespace hal
