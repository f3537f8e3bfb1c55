#pragma once
// The window system: views, windows, events, drawing, controls and the
// application object under the platform's names, on Qt 6 Widgets. No Qt
// header is included from here.

#include "ui/Geometry.h"
#include "ui/NSAlert.h"
#include "ui/KeyCodes.h"
#include "ui/NSApplication.h"
#include "ui/NSBezierPath.h"
#include "ui/NSButton.h"
#include "ui/NSColor.h"
#include "ui/NSControl.h"
#include "ui/NSEvent.h"
#include "ui/NSFont.h"
#include "ui/NSFormatter.h"
#include "ui/NSGraphicsContext.h"
#include "ui/NSImage.h"
#include "ui/NSImageView.h"
#include "ui/NSMenu.h"
#include "ui/NSObject.h"
#include "ui/NSPopUpButton.h"
#include "ui/NSResponder.h"
#include "ui/NSScreen.h"
#include "ui/NSScrollView.h"
#include "ui/NSText.h"
#include "ui/NSTextField.h"
#include "ui/NSTimer.h"
#include "ui/NSView.h"
#include "ui/NSViewController.h"
#include "ui/NSWindow.h"

// The layer's services (defaults, notifications, workspace, files, XML,
// process information, the single-instance lock), where they are built.
#if __has_include("ui/NSUserDefaults.h")
#include "ui/NSUserDefaults.h"
#endif
#if __has_include("ui/NSNotificationCenter.h")
#include "ui/NSNotificationCenter.h"
#endif
#if __has_include("ui/NSWorkspace.h")
#include "ui/NSWorkspace.h"
#endif
#if __has_include("ui/NSFileManager.h")
#include "ui/NSFileManager.h"
#endif
#if __has_include("ui/NSXMLParser.h")
#include "ui/NSXMLParser.h"
#endif
#if __has_include("ui/NSProcessInfo.h")
#include "ui/NSProcessInfo.h"
#endif
#if __has_include("ui/SingleInstance.h")
#include "ui/SingleInstance.h"
#endif
