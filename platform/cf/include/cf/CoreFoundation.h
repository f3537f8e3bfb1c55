#pragma once
// Umbrella header of the property-list value library.
#include "cf/CFBase.h"
#include "cf/CFBundle.h"
#include "cf/CFCollections.h"
#include "cf/CFPropertyList.h"
#include "cf/CFString.h"
#include "cf/CFValues.h"
#include "cf/FourCharCode.h"
