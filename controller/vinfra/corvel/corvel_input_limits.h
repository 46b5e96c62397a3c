// Bounds on the data that reaches the connector from outside: vCenter inventory in the vCenter
// manager's answers and notifications, and configuration written through the controller. An
// object over a bound is refused whole (logged and skipped, never stored): a name longer than
// vSphere allows, a VM with a hundred thousand vNICs or an identifier of megabytes is hostile or
// broken input, and storing it would cost every later pass over the inventory.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <string>

// Inventory names: vSphere allows 80 characters (its escapes of '%', '/' and '\' as "%25",
// "%2f" and "%5c" count as one).
constexpr size_t kCorvelMaxNameChars = 80;
// Host names and addresses: a DNS name has at most 255 characters.
constexpr size_t kCorvelMaxHostNameChars = 255;
// Identifiers (object references and uuids) and the other short fields.
constexpr size_t kCorvelMaxIdBytes = 256;
// Free text: status messages (which may hold tabs and line breaks), product names, paths.
constexpr size_t kCorvelMaxTextBytes = 4096;
// vNICs of one VM: vSphere allows 10.
constexpr int kCorvelMaxVnicsPerVm = 64;
// Guest addresses of one object, over all its vNICs.
constexpr int kCorvelMaxAddressesPerObject = 1024;
// Subnets one port group learns from the addresses of its VMs.
constexpr int kCorvelMaxSubnetsPerPortGroup = 1024;

// Empty when `msg` (nested messages included) keeps every bound: each string within the bound
// of its kind of field (names, host names, identifiers, text), valid UTF-8 without control
// characters (a status message may hold tabs and line breaks: it is escaped where logged); at most kCorvelMaxVnicsPerVm vNICs in a list and kCorvelMaxAddressesPerObject
// addresses in all. Otherwise what is wrong, naming the field ("guest_nic: 100000 vNICs, over
// the limit of 64"), never quoting its content (it may be a password). Work is linear in the
// size of `msg`, and a list over its bound is refused before its elements are looked at.
std::string CorvelCheckInput(const google::protobuf::Message& msg);

// How an object that arrived from outside is named in a log line: its type, its uuid (or
// managed object reference) and name, escaped and cut short.
std::string CorvelDescribeInput(const google::protobuf::Message& msg);

// Logs the refusal of `msg` (`why` from CorvelCheckInput) at warning level; `where` says what
// carried it ("VM notification", "discovery answer"). One line per refusal for the first few of
// the process, then one line in 1000, so that a flood of bad objects cannot flood the log.
void CorvelLogRefusedInput(const char* where, const google::protobuf::Message& msg,
                           const std::string& why);
