// Loopback servers for the HTTP tests, from the shared test helpers.
#pragma once

#include "platform_testing/loopback_server.hpp"

namespace test_support {

using platform::testing::LoopbackServer;
using platform::testing::RawServer;
using platform::testing::read_request_head;
using platform::testing::write_all;

}  // namespace test_support
