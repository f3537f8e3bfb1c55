#pragma once
// Where the plug-in's own bundle keeps its resources: found by the bundle's
// identifier when this process created the bundle object, otherwise from
// the directory of the module this code was loaded from
// (<bundle>/Contents/Linux/<executable>).

#include <string>

// The path of the named resource (name with its extension) in the plug-in
// bundle's Contents/Resources; empty when there is no bundle. `bundleFound`
// tells apart a missing bundle from a missing resource.
std::string ZelnarPlugInResourcePath(const char* resourceName, bool* bundleFound = nullptr);

// The path of the plug-in bundle's information file
// (<bundle>/Contents/Info.plist), wherever the bundle is installed; empty
// when there is no bundle.
std::string ZelnarPlugInInfoPlistPath();
