#pragma once
// Fixtures of the queue and sampler tests: the recording upload target and a wait on a channel
// guarded by a generous deadline.
#include "agents/queryagent/digests.h"
#include "api-client/testing_uploader.h"
#include "testing/chan_wait.h"

namespace zr::agents::queryagent::testing {

using zr::testing::RecvGuarded;
using zr::testing::WaitGuarded;
using RecordingAPI = api_client::testing::RecordingUploader;

}  // namespace zr::agents::queryagent::testing
