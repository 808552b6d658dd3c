// Why a local call failed, in the tool's words.
#pragma once

#include <string>

namespace tovira {

// The text for an errno ("设备上没有空间"); one the tool has no words for
// shows as "错误 <n>".
std::string errnoText(int err);

}  // namespace tovira
