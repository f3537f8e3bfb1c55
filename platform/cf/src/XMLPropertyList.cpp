#include "Internal.h"
