// What the layer asks of an X11 desktop that Qt does not say: the window
// manager's stacking of the application's windows, their iconic state, and
// the ownership of floating windows. Elsewhere (headless, other platforms)
// every question has the answer of a desktop without a window manager.
#pragma once

#include <functional>
#include <vector>

class QWidget;

namespace ws::desktop {

// An X11 desktop with a window manager that says how it stacks its windows.
bool HasStackingWindowManager();

// The top-level X windows the window manager manages, from the bottom up
// (empty where it says nothing).
std::vector<unsigned long> Stacking();

// Called (from the event loop) each time the window manager restacks its
// windows; one observer, replaced by the next call.
void OnStackingChanged(std::function<void()> observer);

// Called (from the event loop) with a window's id each time the window
// manager tells the extents of the frame it put around the window; one
// observer, replaced by the next call. Watched from the first call of
// either OnStackingChanged or this.
void OnFrameExtentsChanged(std::function<void(unsigned long)> observer);

// Makes a shown window float over every window of the application (its
// window group) on the window manager's terms: raised with any of them.
void MakeTransientForApplication(QWidget* widget);

// Whether the window manager shows the window iconic (minimised).
bool IsIconic(QWidget* widget);

// Whether the keyboard is on one of the application's own windows now, on
// the X server (not in the focus events Qt has read so far). True where
// the desktop cannot be asked.
bool FocusIsOnOwnWindow();

// Asks the window manager to show the window normally again: an iconic
// window mapped anew is de-iconified, whether or not the application is
// granted the focus.
void MapAnew(QWidget* widget);

}  // namespace ws::desktop
