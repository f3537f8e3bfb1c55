#pragma once
// The monitor column at the right edge of the main window.
#include "MonitorSidebarView.h"
