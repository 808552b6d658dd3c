// The console's USB function as FunctionFS wants it written on ep0: the
// descriptor blob (full, high and super speed) and the string table.
#pragma once

#include <cstdint>
#include <vector>

namespace tovira {

namespace gadget {

// Packet sizes of the bulk endpoints per speed.
constexpr uint16_t kFullSpeedPacket = 64;
constexpr uint16_t kHighSpeedPacket = 512;
constexpr uint16_t kSuperSpeedPacket = 1024;

// Interface 0 (stream channel) and interface 1 (file channel), each with one
// bulk IN and one bulk OUT endpoint, in this order. FunctionFS names the
// endpoint files ep1..ep4 in descriptor order; the bus addresses are chosen
// by the controller.
enum EndpointFile { kStreamIn = 1, kStreamOut = 2, kFileIn = 3, kFileOut = 4 };

std::vector<uint8_t> buildDescriptors();
std::vector<uint8_t> buildStrings();

}  // namespace gadget

}  // namespace tovira
