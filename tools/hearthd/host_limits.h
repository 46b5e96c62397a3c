// What the host allows the local clients of its ports (admin and vCenter notifications): open
// connections per port and buffered bytes, from the flags below, and the descriptor limit they
// need.
#pragma once

#include <string>

// Raises the descriptor limit to the hard one and sets the limits of the TCP servers created
// afterwards from --max_connections_per_port, --tcp_buffer_total_mb and
// --tcp_buffer_per_connection_mb. Call before any server is created. False, with *err set,
// when a flag is out of range; logs what it did.
bool ApplyHostLimits(std::string* err);
