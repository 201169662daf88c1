#pragma once

#include <functional>
#include <string>
#include <vector>

// Choosing the machine's identity address from its local addresses, and waiting
// for the host to have any address at all. The selectors do no I/O.

// Whether the address begins with one of the private-address prefixes ("10.",
// "169.254.", "172.16." to "172.31.", "192.168.", "127.0.0.1"); the comparison is
// byte for byte.
bool is_localip(const std::string& ip);

// The first private address of the list (skipping link-local, loopback and
// broadcast); else the last "172." address; else "". At most 200 addresses are
// looked at.
std::string SelectIdentityIpByHost(const std::vector<std::string>& addresses);

// The first address other than "127.0.0.1"; "127.0.0.1" when there is none.
std::string SelectIpByDefault(const std::vector<std::string>& addresses);

// The host's local address list (CConfig::GetLocalIpList with 512); empty without
// a host configuration.
std::vector<std::string> HostLocalIpList();

// Waits until the host reports a local address, at most one minute by the tick
// clock (and at most 60 one-second pauses, so a clock that stands still cannot
// hold it longer). `pause` makes the one-second pauses (a plain sleep when empty);
// when it returns false the wait is given up.
void WaitDnsWork(const std::function<bool()>& pause = std::function<bool()>());
