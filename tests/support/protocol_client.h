#pragma once

// Tests speak to the server through the client library.

#include "client/protocol_client.h"
#include "client/udp_receiver.h"

namespace quelm::test {
using namespace quelm::client;
}  // namespace quelm::test
