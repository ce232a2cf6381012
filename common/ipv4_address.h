#pragma once
#include <netinet/in.h>

#include <string>

// A dotted IPv4 address as it stands, or the first IPv4 address of a host
// name. False when the name does not resolve.
bool ResolveIpv4(const std::string& host, in_addr& out);
