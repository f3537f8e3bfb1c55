/*
 * Holds two tables of image names, each built inside a function on its first call and then handed
 * out by const reference, so callers share one copy they cannot change. The control table puts the
 * filmstrips, which carry a frame height, ahead of the single pictures, whose height is 0. The
 * artwork scene of the screenshot tool walks that table, looks each name up as an image and uses
 * the height to choose between drawing three frames and the whole picture.
 */
#pragma once
// Every image the applications name, as the artwork generator draws them,
// with the frame height of each filmstrip (0: a single picture).
#include <string>
#include <vector>

struct ArtworkName {
  std::string name;
  int filmstripFrame = 0;
};

// The control application's images, in a stable order.
inline const std::vector<ArtworkName>& ControlArtworkNames() {
  static const std::vector<ArtworkName> names = [] {
    // The loop below gives height 0 to whatever it appends, so a new filmstrip belongs in this
    // initial list.
    std::vector<ArtworkName> list = {{"input-gain-knob", 57}, {"calibrationDial", 57}, {"output-volume-knob-main", 71}};
    // The artwork scene passes these strings unchanged to NSImage::imageNamed, so spaces, capitals
    // and the .png endings are part of the name.
    for (const char* n :
         {"orange-highlight-ring-standard", "input-fader-cap-main", "input-fader-cap-stereo-main", "fader-cap-aux",
          "input-fader-cap-stereo-aux", "pan-cap-aux", "dot-meter-off.png", "dot-meter-green.png",
          "dot-meter-red.png", "input-icon-mic", "input-icon-line", "input-icon-instrument", "output-icon-speaker",
          "output-icon-headphones", "altSectionLineIcon", "settingCheck", "categoryDot", "close_button_off",
          "close_button_hover", "delete icon button", "delete icon button hover", "spSet1", "spSet2", "spSet3",
          "spSetON1", "spSetON2", "spSetON3", "essentials-horizontal", "essentials-vertical", "pravena-10-icon",
          "pravena-20-icon", "pravena-30-icon", "marivane-icon", "zelnar-tool-bar-logo", "icon-settings-on",
          "icon-settings-off-hover", "icon-device-on", "icon-device-off-hover", "icon-essentials-on",
          "icon-essentials-off-hover", "icon-remote-on", "icon-remote-off-hover", "icon-clear-on",
          "icon-clear-off-hover", "icon-hoverhelp-on", "icon-hoverhelp-off-hover", "icon-talkback-on",
          "icon-talkback-off-hover", "icon-muteall-off-hover", "io button label on", "io button label off-hover",
          "mix button label on", "mix button label off-hover", "input-aux-mixer-stereo-rings",
          "input-aux-mixer-mono-ring", "input-meter-marks", "meter marks 70", "meter marks 94", "meter marks 116",
          "meter marks 148", "meter marks 160", "meter marks 182", "meter marks 204", "meter marks 226",
          "meter marks 248", "input-main-mixer-background", "input-master-mixer-background", "aux-background",
          "input-aux-master-mixer-background", "pravena-control-app-icon-about", "pravena-control-about-background"})
      list.push_back({n, 0});
    return list;
  }();
  return names;
}

// The helper application's images.
inline const std::vector<ArtworkName>& HelperArtworkNames() {
  static const std::vector<ArtworkName> names = {{"icon_app_128x128@2x", 0}};
  return names;
}
