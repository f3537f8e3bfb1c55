// The play-through controller.

#include "CAPlayThroughController.h"

// Keeps the chosen devices and channel and drives one host with them. Changing a value runs stop,
// store, rebuild and, if it was started before, start; start and stop first build a play-through
// when the host holds none.
CAPlayThroughController::CAPlayThroughController(AudioDeviceID input, AudioDeviceID output, UInt32 destination)
    : inputDevice_(input), outputDevice_(output), destination_(destination) {
  playThroughHost_ = std::make_unique<CAPlayThroughHost>(input, output, destination);
}

CAPlayThroughController::~CAPlayThroughController() { playThroughHost_.reset(); }

void CAPlayThroughController::start() {
  if (!playThroughHost_->PlayThroughExists())
    playThroughHost_->CreatePlayThrough(inputDevice_, outputDevice_, destination_);
  if (!playThroughHost_->Started()) playThroughHost_->Start();
}

void CAPlayThroughController::stop() {
  if (!playThroughHost_->PlayThroughExists())
    playThroughHost_->CreatePlayThrough(inputDevice_, outputDevice_, destination_);
  if (playThroughHost_->Started()) playThroughHost_->Stop();
}

void CAPlayThroughController::resetPlayThrough() {
  if (playThroughHost_->PlayThroughExists()) playThroughHost_->DeletePlayThrough();
  playThroughHost_->CreatePlayThrough(inputDevice_, outputDevice_, destination_);
}

// Passes no stored values, as the host repeats the devices and destination it already has.
void CAPlayThroughController::rebuild() { playThroughHost_->ResetPlayThrough(); }

template <typename T>
void CAPlayThroughController::change(T& field, T value) {
  // An equal value leaves here even when no play-through could be built, so setting it again is no
  // retry.
  if (field == value) return;
  const bool wasStarted = playThroughHost_->Started();
  stop();
  // Stored after stop(), which may still build from the old value, and before resetPlayThrough(),
  // which reads the members.
  field = value;
  resetPlayThrough();
  if (wasStarted) start();
}

void CAPlayThroughController::setInput(AudioDeviceID input) { change(inputDevice_, input); }
void CAPlayThroughController::setOutput(AudioDeviceID output) { change(outputDevice_, output); }
void CAPlayThroughController::setDestination(UInt32 destination) { change(destination_, destination); }
