#pragma once

#include <functional>
#include <string>

struct ifaddrs;

// The MAC address ("%02x-%02x-%02x-%02x-%02x-%02x") of the interface that carries
// the IPv4 address `ip`, looking at no more than `maxInterfaces` IPv4 entries of
// the interface list; empty when not found or on any failure.
std::string GetMacAddrByIp(const std::string& ip, int maxInterfaces);

// Reads an interface's hardware address into mac[0..5]; false on any failure.
using HwAddrReader = std::function<bool(const char* ifName, unsigned char* mac)>;

// The walk of GetMacAddrByIp over a given interface list, with the hardware
// address lookup as a seam.
std::string FindMacAddrInList(const ifaddrs* list, const std::string& ip, int maxInterfaces,
                              const HwAddrReader& readHwAddr);
