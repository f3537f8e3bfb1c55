#pragma once
// The commands the toolbar and the keyboard share. They act on the current
// device list (AppGlobals.h) and do nothing while it is empty. Main thread.

// Flips the first device's peak-clear trigger when it holds a value, then
// clears the held peaks and overs of its meters; with no value held
// nothing is written or cleared. True when it acted.
bool ClearMeters();

// Mutes the "Main", "HP" and "HP2" outputs of every device (never
// unmutes). False when there is no device.
bool MuteAllOutputs();

// Writes the system's talkback flag (the first device's; nothing without
// a device) and sets both talkback buttons, the toolbar's and the
// Essentials window's, to `on` without notifying their listeners. With
// `latching` their latching mode is switched on as well.
void SetTalkbackFromKey(bool on, bool latching);
