#pragma once

// The whole public interface of the WebRTC layer.

#include "rtc/Candidate.h"
#include "rtc/Common.h"
#include "rtc/Configuration.h"
#include "rtc/DataChannel.h"
#include "rtc/Description.h"
#include "rtc/Global.h"
#include "rtc/PeerConnection.h"
#include "rtc/Reliability.h"
