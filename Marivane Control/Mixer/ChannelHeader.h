#pragma once
// The channel name bars live with the channel blocks.
#include "ChannelBlockView.h"
