// Loopback servers for the operations' tests, from the shared test helpers.
#pragma once

#include "platform_testing/loopback_server.hpp"

namespace ops_http {

using platform::testing::LoopbackServer;
using platform::testing::RawServer;
using platform::testing::read_request_head;
using platform::testing::write_all;

}  // namespace ops_http
