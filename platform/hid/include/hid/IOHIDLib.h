#pragma once
// The HID manager and HID devices.
#include "hid/IOHIDDevice.h"
#include "hid/IOHIDKeys.h"
#include "hid/IOHIDManager.h"
